"""A UPS service on this host that is not the real one. The service port is
not a privileged one: any local user may bind the service's address before
the service does and answer the daemon's logon and polls (a forged power
failure would start the shutdown countdown). The daemon takes replies from
this host only from a socket of root or of the settings' service_user, and
says why it refuses the others.

The squatter is the simulator itself run as another user (nobody, 65534).
After the detach the daemon's standard error is /dev/null: a regular file is
bound over /dev/null in this test's mount namespace to read what it wrote."""

import contextlib
import os
import shutil

import harness
from harness import HOST_ADDRESS, SCRATCH, UPS_DIR, VXLUPS, wait_for
from test_monitor_power import start_monitored, status_polls

NOBODY = 65534
UPS_NAME = VXLUPS + ".2.2.0"
SETTINGS = os.path.join(UPS_DIR, "zelagent.conf")
POWER_FAILURE_TRAP = VXLUPS + ".0.6"
LINE_STATUS = VXLUPS + ".2.1.0"


class ZelsimAs(harness.Zelsim):
    """The simulator run as another user, with its own directory and a copy
    of the settings that user can read."""

    def __init__(self, sb, config: str, uid: int, name: str):
        self.name = name
        super().__init__(sb, config)
        self.uid = uid
        os.chown(self.dir, uid, uid)
        self.settings_path = os.path.join(self.dir, "zelagent.conf")
        shutil.copyfile(SETTINGS, self.settings_path)
        os.chmod(self.settings_path, 0o644)

    def start(self, wait: bool = True) -> "ZelsimAs":
        self._spawn(["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups",
                     os.path.join(UPS_DIR, "zelsim"), "-v", "--control", self.control_path,
                     "--settings", self.settings_path, self.conf_path],
                    env=self.sb.env(sanitizer_prefix=self.name))
        if wait:
            def ready():
                if not self.running():
                    raise harness.Fail(f"{self.name} ended: {self.output()[-2000:]}")
                return os.path.exists(self.control_path) and harness.port_listening("udp", 3069)

            wait_for(ready, 15, f"{self.name} listening")
        return self


@contextlib.contextmanager
def captured_null():
    """/dev/null as a regular file for the block; yields its path."""
    path = os.path.join(SCRATCH, "null-capture")
    harness.write_bytes(path, b"", 0o666)
    harness._mount("--bind", path, "/dev/null")
    try:
        yield path
    finally:
        harness.run(["umount", "-l", "/dev/null"], check=True)


def ups_name() -> str | None:
    r = harness.snmpget(UPS_NAME)
    return r.value(UPS_NAME) if r.ok else None


def test_a_local_squatter_is_refused_and_the_real_service_then_taken(sb):
    sb.start_snmptrapd()
    sb.start_snmpd()
    # The squatter holds the service's address first and reports a power
    # failure (status byte 2) under a name of its own.
    squatter = ZelsimAs(sb, harness.standalone_config("Forged UPS"), NOBODY, "squatter").start()
    squatter.ctl("set-byte", HOST_ADDRESS, "2", "1")
    with captured_null() as null:
        d = sb.start_daemon()
        reason = (f"refusing UPS service replies from {HOST_ADDRESS}:3069: a socket there "
                  f"belongs to uid {NOBODY}")
        wait_for(lambda: reason in harness.read_text(null), 30, "the refusal in the daemon's output")
        # It asked, heard the answer, and took none of it.
        assert squatter.requests("logon") >= 1
        harness.still_true(lambda: squatter.requests("status") == 0 and ups_name() == "", 6,
                           "nothing taken from the squatter")
        assert not sb.snmptrapd.enterprise_traps(), "a trap from forged data"
        written = harness.read_text(null)
        assert written.count(reason) == 1, f"the refusal said more than once: {written!r}"

        # The squatter leaves, the real service (root) takes the address.
        squatter.stop()
        sb.start_zelsim(harness.standalone_config())
        wait_for(lambda: ups_name() == "Test UPS", 60, "the real service's data")
        assert "taken again" in harness.read_text(null), harness.read_text(null)
    assert d.alive()
    assert not [t for t in sb.snmptrapd.enterprise_traps() if t.trap_oid == POWER_FAILURE_TRAP]


@harness.timeout(300)
def test_a_squatter_on_the_port_of_a_stopped_service_is_refused_at_once(sb):
    """The service the daemon believes stops; another user's program binds
    its port at once and reports a power failure. The daemon looked at the
    port's owner moments before: that look must not vouch for the new one."""
    record = os.path.join(SCRATCH, "events.txt")
    script = os.path.join(UPS_DIR, "record-event.sh")
    harness.write_text(script, f"#!/bin/sh\necho \"$1\" >> {record}\n", 0o755)
    with open(SETTINGS, "a") as f:
        f.write(f"\nevent_command = {script}\n")
    reason = (f"refusing UPS service replies from {HOST_ADDRESS}:3069: a socket there "
              f"belongs to uid {NOBODY}")
    with captured_null() as null:
        d = start_monitored(sb)
        assert harness.snmpget(LINE_STATUS).value(LINE_STATUS) == 2
        status_polls(sb, 1)
        sb.zelsim.stop()
        squatter = ZelsimAs(sb, harness.standalone_config("Forged UPS", "status = 2 1\n"),
                            NOBODY, "squatter").start()
        # Its very first reply is refused: the request it answered waits out
        # its time, so no second request reaches it meanwhile (a reply taken
        # would bring the next request within a poll period).
        wait_for(lambda: reason in harness.read_text(null), 10, "the first reply refused")
        harness.still_true(lambda: squatter.show()["requests"] == 1, 5,
                           "no request after the refused reply")
        # Its status vector, the power failure, when it is asked for it.
        wait_for(lambda: squatter.requests("status") >= 1, 150, "the squatter asked for the status")
        harness.still_true(
            lambda: harness.snmpget(LINE_STATUS).value(LINE_STATUS) == 2
            and harness.status_words()[1] == 2, 4, "the line status kept")
        codes = [t.trap_oid for t in sb.snmptrapd.enterprise_traps()]
        assert POWER_FAILURE_TRAP not in codes and VXLUPS + ".0.14" not in codes, codes
        # Nothing believed for that long is lost contact, rightly.
        events = harness.read_text(record).split()
        assert set(events) <= {"contact-lost"}, events
    assert d.alive()


def test_service_user_lets_a_named_service_work(sb):
    with open(SETTINGS, "a") as f:
        f.write("service_user = nobody\n")
    sb.start_snmptrapd()
    sb.start_snmpd()
    service = ZelsimAs(sb, harness.standalone_config("Nobody's UPS"), NOBODY, "zelsim-nobody")
    service.start()
    d = sb.start_daemon()
    wait_for(lambda: ups_name() == "Nobody's UPS", 60, "the named user's service taken")
    wait_for(lambda: service.requests("status") >= 1, 60, "the named user's service polled")
    assert d.alive()


def test_an_unknown_service_user_is_refused_before_the_detach(sb):
    with open(SETTINGS, "a") as f:
        f.write("service_user = no-such-user-zel\n")
    d = sb.start_daemon(wait=False)
    status = d.wait_launcher(5)
    err = d.stderr().decode(errors="replace")
    assert status == 1, err
    assert "zelagent: settings: service_user no-such-user-zel: no such user" in err, err


if __name__ == "__main__":
    harness.main(globals())
