"""A stock Debian host: /etc/hosts maps the host name to 127.0.1.1 while
snmpd listens on 127.0.0.1 and ::1 only. The helper scripts reach the
local agent there, and the daemon starts without a warning."""

import harness
from harness import HOSTNAME, UPS_DIR, UPS_ROLE_OID, read_text, wait_for

DEBIAN_HOST_ADDRESS = "127.0.1.1"


@harness.timeout(150)
def test_stock_debian_host_starts_without_a_warning(sb):
    log = sb.listen_syslog()
    harness.write_text("/etc/hosts", f"127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n"
                                     f"{DEBIAN_HOST_ADDRESS}\t{HOSTNAME}\n")
    # The write community as zelagent-setup-snmpd writes it.
    sb.write_comm("private\t127.0.0.1\tWRITE\n")
    snmpd = harness.Snmpd(sb)
    conf = read_text(snmpd.conf_path)
    harness.write_text(snmpd.conf_path, conf.replace(
        "agentaddress udp:161\n", "agentaddress udp:127.0.0.1:161,udp6:[::1]:161\n"), 0o600)
    sb.snmpd = snmpd.start()
    assert not harness.snmpget(harness.SYS_NAME, host=DEBIAN_HOST_ADDRESS, timeout=1,
                               retries=0).ok(), "snmpd answers on the host name's address"
    sb.start_snmptrapd()
    sb.start_zelsim(harness.standalone_config().replace(harness.HOST_ADDRESS,
                                                        DEBIAN_HOST_ADDRESS))
    harness.write_bytes(sb.ups_path("zelagent.cfg"), harness.le32(2))
    d = sb.start_daemon("-pA")
    assert d.wait_launcher() == 0 and d.stderr() == b"", d.stderr()
    wait_for(lambda: harness.status_words() is not None, 40, "the end of the start-up")
    log.wait(r"^helper script values read: sysName and the host condition$", "info", timeout=20)
    assert read_text(f"{UPS_DIR}/zelgetsy.ans") == f"Value: {HOSTNAME}"
    # The role written during the logon arrived.
    r = harness.snmpget(UPS_ROLE_OID)
    assert r.ok() and r.value(UPS_ROLE_OID) == 1, r
    # A few poll cycles more: nothing at warning or above.
    base = sb.zelsim.requests("status", host=DEBIAN_HOST_ADDRESS)
    wait_for(lambda: sb.zelsim.requests("status", host=DEBIAN_HOST_ADDRESS) >= base + 3, 20,
             "more poll cycles")
    loud = [r for r in log.records() if r.severity <= harness.SEVERITY["warning"]]
    assert not loud, loud


if __name__ == "__main__":
    harness.main(globals(), modes=harness.MODES)
