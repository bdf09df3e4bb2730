"""Prometheus's programs in the sandbox, beside harness.py.

SnmpExporter runs Debian's prometheus-snmp-exporter with the shipped module
file (the install prefix's prometheus/snmp.yml) on 127.0.0.1:9116; scrape()
asks it for one module and target, as Prometheus does
(/snmp?module=...&target=...), and returns the samples parsed from the text
exposition format. promtool() runs promtool; parse_exposition() parses text
such as zelstatus --prometheus prints."""

from __future__ import annotations

import os
import re
import urllib.parse
import urllib.request

import harness
from harness import UPS_DIR, Fail, port_listening, wait_for

EXPORTER = "/usr/bin/prometheus-snmp-exporter"
PROMTOOL = "/usr/bin/promtool"
EXPORTER_PORT = 9116
MODULE_FILE = os.path.join(UPS_DIR, "prometheus", "snmp.yml")
RULES_FILE = os.path.join(UPS_DIR, "prometheus", "zelagent.rules.yml")

# name{label="value",...} value  (labels optional; no timestamps here)
_SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})?\s+(\S+)(?:\s+\d+)?$')
_LABEL = re.compile(r'\s*([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"\s*,?')


def require() -> None:
    """Skips the test when Prometheus's programs are not installed."""
    for program in (EXPORTER, PROMTOOL):
        if not os.access(program, os.X_OK):
            harness.skip(f"{program} is not installed (scripts/install-deps.sh)")
    harness.require_installed("prometheus/snmp.yml", "prometheus/zelagent.rules.yml")


class Sample:
    def __init__(self, name: str, labels: dict[str, str], value: float):
        self.name, self.labels, self.value = name, labels, value

    def __repr__(self):
        labels = ",".join(f'{k}="{v}"' for k, v in self.labels.items())
        return f"{self.name}{{{labels}}} {self.value:g}"


def _unescape(text: str) -> str:
    return re.sub(r'\\(.)', lambda m: "\n" if m.group(1) == "n" else m.group(1), text)


def parse_exposition(text: str) -> list[Sample]:
    """The samples of a text exposition (HELP / TYPE and blank lines skipped)."""
    samples = []
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = _SAMPLE.match(line)
        if m is None:
            raise Fail(f"not a sample line: {line!r}")
        labels = {k: _unescape(v) for k, v in _LABEL.findall(m.group(2) or "")}
        samples.append(Sample(m.group(1), labels, float(m.group(3))))
    return samples


def values(samples: list[Sample], name: str) -> list[tuple[dict, float]]:
    return [(s.labels, s.value) for s in samples if s.name == name]


def value(samples: list[Sample], name: str, **labels) -> float | None:
    """The one sample of name whose labels include these; None when none."""
    found = [s.value for s in samples if s.name == name
             and all(s.labels.get(k) == v for k, v in labels.items())]
    if len(found) > 1:
        raise Fail(f"{len(found)} samples of {name} {labels}")
    return found[0] if found else None


class SnmpExporter(harness.Service):
    name = "snmp_exporter"

    def __init__(self, sb, config: str = MODULE_FILE, port: int = EXPORTER_PORT):
        super().__init__(sb)
        self.config, self.port = config, port

    def start(self, wait: bool = True) -> "SnmpExporter":
        self._spawn([EXPORTER, f"--config.file={self.config}",
                     f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=debug"])
        if wait:
            def ready():
                if not self.running():
                    raise Fail(f"snmp_exporter ended: {self.output()[-2000:]}")
                return port_listening("tcp", self.port)

            wait_for(ready, 15, "snmp_exporter listening")
        return self

    def scrape_text(self, module: str, target: str = "127.0.0.1") -> str:
        query = urllib.parse.urlencode({"module": module, "target": target})
        url = f"http://127.0.0.1:{self.port}/snmp?{query}"
        with urllib.request.urlopen(url, timeout=20) as answer:
            return answer.read().decode()

    def scrape(self, module: str, target: str = "127.0.0.1") -> list[Sample]:
        return parse_exposition(self.scrape_text(module, target))


def start_snmp_exporter(sb) -> SnmpExporter:
    require()
    return SnmpExporter(sb).start()


def promtool(*args: str, input_text: str | None = None):
    """promtool with these arguments; the completed process."""
    return harness.run([PROMTOOL, *args], input=input_text, timeout=60)
