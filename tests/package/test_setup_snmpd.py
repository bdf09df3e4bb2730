#!/usr/bin/env python3
"""zelagent-setup-snmpd against a stand-in root directory (ZEL_SETUP_ROOT):
what it writes for AgentX (the default) and with --smux, that a second run
keeps the secrets and the SMUX entries, that files and lines of
the operator's stay as they were, and that --remove takes away exactly its
own. No root needed; prints "N passed, N failed"."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(SOURCE, "dist", "zelagent-setup-snmpd")
CONF = "etc/snmp/snmpd.conf.d/zelagent.conf"
DROPIN = "etc/systemd/system/snmpd.service.d/zelagent-smux.conf"
PEERS = "etc/netmgt/snmpd.peers"
COMM = "etc/netmgt/snmpd.comm"
MARKER = "# Written by zelagent-setup-snmpd"

OPERATOR_PEERS = '"other" 1.3.6.1.4.1.9 "secret"\n'
OPERATOR_COMM = "# mine\nobserver 0.0.0.0 READ\nwriteword 127.0.0.1 WRITE\n"
OPERATOR_COMM_READ_ONLY = "observer 0.0.0.0 READ\n"


def setup(root, *args):
    return subprocess.run([SCRIPT, "--no-restart", *args], capture_output=True, text=True,
                          env=dict(os.environ, ZEL_SETUP_ROOT=root), timeout=30)


def read(root, rel):
    path = os.path.join(root, rel)
    return open(path).read() if os.path.exists(path) else None


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def secrets(root):
    conf = read(root, CONF)
    password = re.search(r"^smuxpeer \.1\.3\.6\.1\.4\.1\.646\.12\.2 (\S+)$", conf, re.M)
    password = password and password.group(1)
    community = re.search(r"^rwcommunity\s+(\S+)\s+127\.0\.0\.1$", conf, re.M).group(1)
    return password, community


def case_fresh_host_agentx(root):
    # Debian's snmpd runs the AgentX master already: no peer entry, no
    # drop-in, no SMUX lines; the view and the write community all the same.
    cp = setup(root)
    assert cp.returncode == 0, cp
    conf = read(root, CONF)
    community = re.search(r"^rwcommunity\s+(\S+)\s+127\.0\.0\.1$", conf, re.M).group(1)
    assert re.fullmatch(r"[0-9a-f]{24}", community)
    assert not re.search(r"(?m)^smux", conf) and "CHANGE" not in conf, conf
    assert "view   systemonly   included   .1.3.6.1.4.1.646.12.2\n" in conf
    assert "trap2sink  127.0.0.1:162  public\n" in conf
    assert read(root, COMM) == f"{MARKER}\n{community}\t127.0.0.1\tWRITE\n"
    assert read(root, PEERS) is None and read(root, DROPIN) is None
    for rel in (CONF, COMM):
        assert os.stat(os.path.join(root, rel)).st_mode & 0o777 == 0o600, rel
    before = {rel: read(root, rel) for rel in (CONF, COMM)}
    assert setup(root).returncode == 0
    assert {rel: read(root, rel) for rel in before} == before
    # Asked for later, SMUX comes on top, with the same community.
    assert setup(root, "--smux").returncode == 0
    assert secrets(root)[1] == community and read(root, PEERS) and read(root, DROPIN)
    assert read(root, COMM) == before[COMM]
    assert setup(root, "--remove").returncode == 0
    assert not any(files for _, _, files in os.walk(root)), list(os.walk(root))


def case_fresh_host_smux(root):
    cp = setup(root, "--smux")
    assert cp.returncode == 0, cp
    password, community = secrets(root)
    assert re.fullmatch(r"[0-9a-f]{24}", password) and re.fullmatch(r"[0-9a-f]{24}", community)
    assert read(root, PEERS) == f'{MARKER}\n"zelagent"  1.3.6.1.4.1.646.12.2  "{password}"\n'
    assert read(root, COMM) == f"{MARKER}\n{community}\t127.0.0.1\tWRITE\n"
    assert "CHANGE" not in read(root, CONF)
    assert "-smux" not in read(root, DROPIN) and "ExecStart=\n" in read(root, DROPIN)
    for rel in (CONF, PEERS, COMM):
        assert os.stat(os.path.join(root, rel)).st_mode & 0o777 == 0o600, rel
    # A second run, with --smux or without: the same words, the same files.
    before = {rel: read(root, rel) for rel in (CONF, DROPIN, PEERS, COMM)}
    for args in (["--smux"], []):
        assert setup(root, *args).returncode == 0, args
        assert {rel: read(root, rel) for rel in before} == before, args
    # --remove leaves nothing.
    assert setup(root, "--remove").returncode == 0
    assert all(read(root, rel) is None for rel in before), os.listdir(root)


def case_operator_files_kept(root):
    write(root, PEERS, OPERATOR_PEERS + '"zelagent" 1.3.6.1.4.1.646.12.2 "old"\n')
    write(root, COMM, OPERATOR_COMM)
    assert setup(root, "--smux", "--password", "pw-1").returncode == 0
    password, community = secrets(root)
    # The existing write community is the one the daemon takes: snmpd gets it.
    assert (password, community) == ("pw-1", "writeword")
    assert read(root, COMM) == OPERATOR_COMM
    assert read(root, PEERS) == OPERATOR_PEERS + f'{MARKER}\n"zelagent"  1.3.6.1.4.1.646.12.2  "pw-1"\n'
    assert setup(root, "--remove").returncode == 0
    assert read(root, PEERS) == OPERATOR_PEERS and read(root, COMM) == OPERATOR_COMM


def case_community_appended(root):
    write(root, COMM, OPERATOR_COMM_READ_ONLY)
    assert setup(root, "--community", "mine-2").returncode == 0
    assert secrets(root)[1] == "mine-2"
    assert read(root, COMM) == OPERATOR_COMM_READ_ONLY + f"{MARKER}\nmine-2\t127.0.0.1\tWRITE\n"
    assert setup(root, "--remove").returncode == 0
    assert read(root, COMM) == OPERATOR_COMM_READ_ONLY


def case_operator_snmpd_conf_refused(root):
    write(root, CONF, "smuxpeer .1.3.6.1.4.1.646.12.2 mine\n")
    cp = setup(root)
    assert cp.returncode == 1 and "not one this command wrote" in cp.stderr, cp
    assert read(root, CONF) == "smuxpeer .1.3.6.1.4.1.646.12.2 mine\n"
    assert read(root, PEERS) is None
    assert setup(root, "--remove").returncode == 0
    assert read(root, CONF) == "smuxpeer .1.3.6.1.4.1.646.12.2 mine\n"


def case_bad_words_refused(root):
    for args in (["--password", "a b"], ["--community", "x;rm"], ["--community", "c" * 52],
                 ["--password"], ["--bogus"]):
        cp = setup(root, *args)
        assert cp.returncode == 2, (args, cp)
    assert not os.listdir(root)


CASES = [case_fresh_host_agentx, case_fresh_host_smux, case_operator_files_kept, case_community_appended,
         case_operator_snmpd_conf_refused, case_bad_words_refused]


def main() -> int:
    passed = failed = 0
    for case in CASES:
        with tempfile.TemporaryDirectory() as root:
            try:
                case(root)
                passed += 1
                print(f"--- PASS {case.__name__}")
            except AssertionError as e:
                failed += 1
                print(f"--- FAIL {case.__name__}: {e!r}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
