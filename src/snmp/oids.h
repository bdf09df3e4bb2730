// Every object identifier the daemon names, in one place. The texts are
// what the helper scripts are given and what the identifier parser reads.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string_view>

// Of the host's own agent (read and set through the helper scripts).
inline constexpr const char* kSysNameOid = "1.3.6.1.2.1.1.5.0";
inline constexpr const char* kHostConditionOid = "1.3.6.1.4.1.646.11.2.11.1.0";
inline constexpr const char* kUpsRoleOid = "1.3.6.1.4.1.646.2.2.6.1.0";

// The trap bindings.
inline constexpr const char* kTrapSysNameName = "sysName.0";
inline constexpr const char* kTrapHostConditionName = kHostConditionOid;
inline constexpr const char* kTrapBatteryLifeName = "enterprises.646.12.2.2.3.0";  // vxlUpsEstimatedBatteryLife.0
inline constexpr const char* kTrapAlarmName = "enterprises.646.12.2.2.6.0";        // vxlUpsAlarm.0

// The vxlUps view: its root object in the definitions file.
inline constexpr const char* kUpsSubtreeName = "vxlUps";

// A notification's fixed bindings (SNMPv2-MIB) and the standard traps:
// generic trap g of SNMPv1 is snmpTraps.(g + 1).
inline constexpr const char* kSnmpTrapOid = "1.3.6.1.6.3.1.1.4.1.0";
inline constexpr const char* kSnmpTrapEnterpriseOid = "1.3.6.1.6.3.1.1.4.3.0";
inline constexpr const char* kSnmpTrapsOid = "1.3.6.1.6.3.1.1.5";
inline constexpr uint32_t kSnmpTrapsGenericOffset = 1;  // snmpTraps.(g + 1)
// An enterprise trap's identifier: enterprise.0.specific.
inline constexpr uint32_t kEnterpriseTrapArc = 0;

// The standard UPS-MIB view (RFC 1628).
inline constexpr const char* kUpsMibRoot = "1.3.6.1.2.1.33";     // upsMIB
inline constexpr const char* kUpsTrapsRoot = "1.3.6.1.2.1.33.2";  // upsTraps
inline constexpr const char* kAlarmIdColumn = "1.3.6.1.2.1.33.1.6.2.1.1";     // upsAlarmId
inline constexpr const char* kAlarmDescrColumn = "1.3.6.1.2.1.33.1.6.2.1.2";  // upsAlarmDescr
inline constexpr const char* kWellKnownAlarms = "1.3.6.1.2.1.33.1.6.3";       // upsWellKnownAlarms
// The bindings of upsTrapOnBattery.
inline constexpr const char* kUpsEstimatedMinutesRemainingOid = "1.3.6.1.2.1.33.1.2.3.0";
inline constexpr const char* kUpsSecondsOnBatteryOid = "1.3.6.1.2.1.33.1.2.2.0";
inline constexpr const char* kUpsConfigLowBattTimeOid = "1.3.6.1.2.1.33.1.9.7.0";

// Generic trap numbers (SNMPv1).
inline constexpr int kGenericColdStart = 0;
inline constexpr int kGenericEnterpriseSpecific = 6;

// The standard part of the tree that an identifier's text may start from
// by name (sysName.0, enterprises.646...).
struct OidRoot {
  std::string_view name;
  std::initializer_list<uint32_t> arcs;
};
inline constexpr OidRoot kOidRoots[] = {
    {"ccitt", {0}},
    {"iso", {1}},
    {"joint-iso-ccitt", {2}},
    {"org", {1, 3}},
    {"dod", {1, 3, 6}},
    {"internet", {1, 3, 6, 1}},
    {"directory", {1, 3, 6, 1, 1}},
    {"mgmt", {1, 3, 6, 1, 2}},
    {"mib-2", {1, 3, 6, 1, 2, 1}},
    {"mib", {1, 3, 6, 1, 2, 1}},
    {"system", {1, 3, 6, 1, 2, 1, 1}},
    {"sysDescr", {1, 3, 6, 1, 2, 1, 1, 1}},
    {"sysObjectID", {1, 3, 6, 1, 2, 1, 1, 2}},
    {"sysUpTime", {1, 3, 6, 1, 2, 1, 1, 3}},
    {"sysContact", {1, 3, 6, 1, 2, 1, 1, 4}},
    {"sysName", {1, 3, 6, 1, 2, 1, 1, 5}},
    {"sysLocation", {1, 3, 6, 1, 2, 1, 1, 6}},
    {"sysServices", {1, 3, 6, 1, 2, 1, 1, 7}},
    {"experimental", {1, 3, 6, 1, 3}},
    {"private", {1, 3, 6, 1, 4}},
    {"enterprises", {1, 3, 6, 1, 4, 1}},
    {"snmpV2", {1, 3, 6, 1, 6}},
    {"snmpModules", {1, 3, 6, 1, 6, 3}},
    {"snmpTraps", {1, 3, 6, 1, 6, 3, 1, 1, 5}},
};
