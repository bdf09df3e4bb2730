"""The shipped snmp_exporter modules against the real stack: Debian's
prometheus-snmp-exporter with the installed snmp.yml scrapes the daemon
through snmpd (/snmp?module=...&target=...), on line and during a power
failure; promtool accepts the installed alerting rules."""

import harness
import prometheus
from harness import HOST_ADDRESS, wait_for
from prometheus import value, values
from test_monitor_power import start_monitored

ON_BATTERY_ALARM = "1.3.6.1.2.1.33.1.6.3.2"  # upsAlarmOnBattery
SOURCE_NORMAL, SOURCE_BATTERY = 3, 5


def scrape_until(exporter, module: str, check, what: str, timeout: float = 30):
    """Scrapes until check(samples) is true; the samples."""
    last = []

    def holds():
        last[:] = exporter.scrape(module)
        return last if check(last) else None

    try:
        return wait_for(holds, timeout, what, interval=0.5)
    except AssertionError as e:
        raise harness.Fail(f"{e}; last scrape: {last}") from None


def test_modules_scrape_the_daemon_on_line_and_in_a_power_failure(sb):
    prometheus.require()
    start_monitored(sb, battery=3600, delay=5)
    exporter = prometheus.start_snmp_exporter(sb)

    vxl = scrape_until(exporter, "vxlups", lambda s: value(s, "vxlUpsMibCondition") == 2,
                       "vxlups module on line")
    assert value(vxl, "vxlUpsLineStatus") == 2, vxl
    assert value(vxl, "vxlUpsEstimatedBatteryLife") == 36, vxl
    assert value(vxl, "vxlUpsAutoShutdownDelay") == 5, vxl
    assert value(vxl, "vxlUpsName", vxlUpsName="Test UPS") == 1, vxl
    assert value(vxl, "vxlUpsOsCommonPollFreq") == 2, vxl
    # The member table's community column is a secret: not in the module.
    assert not [s for s in vxl if "Member" in s.name or "community" in repr(s).lower()], vxl

    std = exporter.scrape("ups_mib")
    assert value(std, "upsOutputSource") == SOURCE_NORMAL, std
    assert value(std, "upsEstimatedMinutesRemaining") == 36, std
    assert value(std, "upsAlarmsPresent") == 0, std
    assert values(std, "upsAlarmTime") == [], std

    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    vxl = scrape_until(exporter, "vxlups", lambda s: value(s, "vxlUpsLineStatus") == 4,
                       "vxlups module in the power failure")
    assert value(vxl, "vxlUpsMibCondition") == 3, vxl
    std = scrape_until(exporter, "ups_mib", lambda s: value(s, "upsOutputSource") == SOURCE_BATTERY,
                       "ups_mib module in the power failure")
    rows = values(std, "upsAlarmTime")
    assert value(std, "upsAlarmsPresent") == len(rows) >= 1, std
    # Each row labelled by its description; the ids are the rows' indexes.
    assert all(set(labels) == {"upsAlarmId", "upsAlarmDescr"} for labels, _ in rows), rows
    on_battery = [(l, v) for l, v in rows if l["upsAlarmDescr"] == ON_BATTERY_ALARM]
    assert len(on_battery) == 1, rows
    assert value(std, "upsEstimatedMinutesRemaining") == 36, std

    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "0")
    std = scrape_until(exporter, "ups_mib", lambda s: value(s, "upsAlarmsPresent") == 0,
                       "ups_mib module after the power returned")
    assert value(std, "upsOutputSource") == SOURCE_NORMAL and values(std, "upsAlarmTime") == [], std
    vxl = exporter.scrape("vxlups")
    assert (value(vxl, "vxlUpsLineStatus"), value(vxl, "vxlUpsMibCondition")) == (2, 2), vxl


def test_installed_rules_pass_promtool(sb):
    prometheus.require()
    cp = prometheus.promtool("check", "rules", prometheus.RULES_FILE)
    assert cp.returncode == 0 and "SUCCESS: 11 rules found" in cp.stdout, cp


if __name__ == "__main__":
    harness.main(globals(), modes=harness.MODES)
