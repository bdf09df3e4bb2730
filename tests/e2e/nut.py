"""NUT's own server for the end-to-end tests: upsd with its dummy-ups driver,
started inside the test's namespaces with their configuration in the
sandbox, and a fake upsd for the faults the real one never makes.

    ups = nut.Upsd(sb).start()          # ups1 on 127.0.0.1:3493, on line
    ups.set(status="OB DISCHRG")         # rewrites the .dev file
    ups.upsc()                           # what upsc reads: {name: value}
    ups.stop_driver() / ups.start_driver() / ups.stop() / ups.start()
    nut.use_nut(sb, "ups1@127.0.0.1")    # the daemon's settings for it
"""

from __future__ import annotations

import os
import re
import signal
import socket
import subprocess
import threading
import time

import harness
from harness import SCRATCH, Fail, wait_for

DUMMY_UPS = "/lib/nut/dummy-ups"
UPSD = "/lib/nut/upsd"  # the program itself (/usr/sbin/upsd is Debian's wrapper)
UPSC = "upsc"
UPSRW = "upsrw"
NUT_PORT = 3493
UPS_NAME = "ups1"

# The UPS on line, with one value for every variable the mapping reads.
ON_LINE = {
    "ups.status": "OL CHRG",
    "ups.mfr": "Acme Power",
    "ups.model": "Model 1500",
    "ups.firmware": "FW 2.1",
    "ups.load": "23",
    "ups.delay.shutdown": "60",
    "ups.power.nominal": "1500",
    "ups.realpower.nominal": "900",
    "battery.charge": "100",
    "battery.runtime": "2400",
    "battery.runtime.low": "180",
    "battery.voltage": "27.3",
    "battery.current": "1.5",
    "battery.temperature": "31.5",
    "input.voltage": "230.4",
    "input.frequency": "50.0",
    "input.current": "2.1",
    "input.realpower": "310",
    "input.voltage.nominal": "230",
    "input.frequency.nominal": "50",
    "input.transfer.low": "180",
    "input.transfer.high": "260",
    "output.voltage": "229.8",
    "output.frequency": "50.0",
    "output.current": "1.8",
    "output.realpower": "290",
    "output.voltage.nominal": "230",
    "output.frequency.nominal": "50",
}


def require_nut() -> None:
    for program in (DUMMY_UPS, UPSD):
        if not os.access(program, os.X_OK):
            harness.skip(f"NUT's {program} (package nut-server) is not installed")


def _dev_text(values: dict) -> str:
    return "".join(f"{k}: {v}\n" for k, v in values.items())


class _Program(harness.Service):
    """One NUT program, its output in the sandbox."""

    def __init__(self, sb, name: str, env: dict):
        self.name = name
        super().__init__(sb)
        self.env = env

    def start(self, cmd) -> "_Program":
        self._spawn(cmd, env=self.env)
        return self


class Upsd:
    """upsd and dummy-ups for one UPS (ups1), configuration under
    /run/zel/nut/etc, state under /run/zel/nut/state."""

    def __init__(self, sb, values: dict | None = None, port: int = NUT_PORT,
                 maxage: int = 5):
        require_nut()
        self.sb = sb
        self.port = port
        self.values = dict(ON_LINE if values is None else values)
        self.root = os.path.join(SCRATCH, "nut")
        self.etc = os.path.join(self.root, "etc")
        self.state = os.path.join(self.root, "state")
        os.makedirs(self.etc, exist_ok=True)
        os.makedirs(self.state, mode=0o700, exist_ok=True)
        self.dev_path = os.path.join(self.etc, UPS_NAME + ".dev")
        self.password = "nut-" + os.urandom(4).hex()
        harness.write_text(os.path.join(self.etc, "nut.conf"), "MODE=standalone\n", 0o600)
        harness.write_text(os.path.join(self.etc, "ups.conf"),
                           f"[{UPS_NAME}]\n  driver = dummy-ups\n  port = {UPS_NAME}.dev\n"
                           f"  desc = \"test UPS\"\n", 0o600)
        harness.write_text(os.path.join(self.etc, "upsd.conf"),
                           f"LISTEN 127.0.0.1 {port}\nMAXAGE {maxage}\n", 0o600)
        harness.write_text(os.path.join(self.etc, "upsd.users"),
                           f"[admin]\n  password = {self.password}\n  actions = SET\n", 0o600)
        harness.write_text(self.dev_path, _dev_text(self.values), 0o600)
        self.env = sb.env()
        self.env.update({"NUT_CONFPATH": self.etc, "NUT_STATEPATH": self.state})
        self.driver: _Program | None = None
        self.server: _Program | None = None

    @property
    def address(self) -> str:
        return f"{UPS_NAME}@127.0.0.1:{self.port}"

    # -- the programs
    def start_driver(self, wait: bool = True) -> None:
        self.driver = _Program(self.sb, "dummy-ups", self.env).start(
            [DUMMY_UPS, "-a", UPS_NAME, "-u", "root", "-F"])
        if wait and self.server is not None and self.server.running():
            wait_for(self._serving, 20, "the driver's data")

    def stop_driver(self) -> None:
        if self.driver is not None:
            self.driver.stop()

    def freeze_driver(self) -> None:
        """The driver stops answering (upsd then calls its data stale)."""
        os.kill(self.driver.pid, signal.SIGSTOP)

    def thaw_driver(self) -> None:
        os.kill(self.driver.pid, signal.SIGCONT)

    def start_server(self, wait: bool = True) -> None:
        self.server = _Program(self.sb, "upsd", self.env).start([UPSD, "-u", "root", "-F"])
        if wait:
            wait_for(lambda: harness.port_listening("tcp", self.port), 20, "upsd listening")
            wait_for(self._serving, 20, "upsd serving ups1")

    def _serving(self) -> bool:
        # upsd says WAIT until the driver has given its data.
        return self.upsc(check=False).get("ups.status") not in (None, "WAIT")

    def stop_server(self) -> None:
        if self.server is not None:
            self.server.stop()

    def start(self) -> "Upsd":
        self.start_driver(wait=False)
        self.start_server()
        return self

    # -- the UPS's state
    def set(self, **changes) -> None:
        """Changes variables (ups_status= stands for ups.status) through the
        driver's .dev file and waits until upsd serves them."""
        for key, value in changes.items():
            name = key.replace("_", ".")
            if value is None:
                self.values.pop(name, None)
            else:
                self.values[name] = str(value)
        self._write_dev()
        expected = {k.replace("_", "."): str(v) for k, v in changes.items() if v is not None}
        wait_for(lambda: all(self.upsc(check=False).get(k) == v for k, v in expected.items()),
                 20, f"upsd serving {expected}")

    def _write_dev(self) -> None:
        # dummy-ups reads the file again when its time stamp changes, to the
        # second: two changes within one second get distinct whole seconds.
        before = os.stat(self.dev_path).st_mtime
        harness.write_text(self.dev_path, _dev_text(self.values), 0o600)
        stamp = max(float(int(time.time())), float(int(before)) + 1)
        os.utime(self.dev_path, (stamp, stamp))

    def upsrw(self, name: str, value: str) -> None:
        """Sets a variable through upsd (the driver keeps it until the .dev
        file changes)."""
        cp = harness.run([UPSRW, "-s", f"{name}={value}", "-u", "admin", "-p", self.password,
                          f"{UPS_NAME}@127.0.0.1:{self.port}"], env=self.env, timeout=20)
        if cp.returncode != 0:
            raise Fail(f"upsrw {name}={value}: {cp.stdout} {cp.stderr}")

    def upsc(self, check: bool = True) -> dict:
        cp = harness.run([UPSC, f"{UPS_NAME}@127.0.0.1:{self.port}"], env=self.env, timeout=20)
        if cp.returncode != 0:
            if check:
                raise Fail(f"upsc: {cp.stdout} {cp.stderr}")
            return {}
        return dict(re.findall(r"^([\w.]+): (.*)$", cp.stdout, re.M))


def use_nut(sb, address: str, poll_seconds: int = 1, extra: str = "") -> None:
    """The daemon's settings for a NUT source at `address`."""
    path = sb.ups_path("zelagent.conf")
    text = harness.read_text(path) if os.path.exists(path) else ""
    text += ("" if text.endswith("\n") or not text else "\n")
    text += f"ups_source = nut\nnut_ups = {address}\nnut_poll_seconds = {poll_seconds}\n" + extra
    harness.write_text(path, text, 0o600)


class FakeUpsd:
    """A upsd that says what the test tells it to: a thread that accepts
    one connection at a time and answers every request line with
    `answer(line)` (bytes; None: say nothing). Counts its requests."""

    def __init__(self, port: int = NUT_PORT + 1):
        self.port = port
        self.requests: list[str] = []
        self.connections = 0
        self.answer = lambda line: None
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", port))
        self._listener.listen(4)
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @property
    def address(self) -> str:
        return f"{UPS_NAME}@127.0.0.1:{self.port}"

    def _run(self) -> None:
        while not self._stop:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            self.connections += 1
            with conn:
                buffer = b""
                while not self._stop:
                    try:
                        data = conn.recv(4096)
                    except OSError:
                        break
                    if not data:
                        break
                    buffer += data
                    while b"\n" in buffer:
                        line, buffer = buffer.split(b"\n", 1)
                        text = line.decode("ascii", "replace")
                        self.requests.append(text)
                        reply = self.answer(text)
                        if reply is None:
                            continue
                        if reply == b"CLOSE":
                            break
                        try:
                            conn.sendall(reply)
                        except OSError:
                            break
                    else:
                        continue
                    break

    def close(self) -> None:
        self._stop = True
        self._listener.close()


def good_answer(status: str = "OL", extra: dict | None = None):
    """An answer function of a well-behaved upsd for ups1."""
    values = {"ups.status": status, "battery.charge": "100"}
    values.update(extra or {})

    def answer(line: str):
        if line == "LIST UPS":
            return f'BEGIN LIST UPS\nUPS {UPS_NAME} "fake"\nEND LIST UPS\n'.encode()
        if line == f"LIST VAR {UPS_NAME}":
            body = "".join(f'VAR {UPS_NAME} {k} "{v}"\n' for k, v in values.items())
            return f"BEGIN LIST VAR {UPS_NAME}\n{body}END LIST VAR {UPS_NAME}\n".encode()
        return b"ERR UNKNOWN-COMMAND\n"

    return answer
