// The vxlUps view: its 18 objects and their get methods.
#pragma once
#include <cstddef>
#include <cstdint>

#include "snmp/snmp.h"

enum UpsObjectTag : uint32_t {
  kTagMibRevMajor = 0, kTagMibRevMinor = 1, kTagMibCondition = 2, kTagPollFreq = 3,
  kTagModuleIndex = 4, kTagModuleName = 5, kTagModuleVersion = 6, kTagModuleDate = 7,
  kTagModulePurpose = 8, kTagLineStatus = 9, kTagUpsName = 10, kTagBatteryLife = 11,
  kTagShutdownDelay = 12, kTagLaunchCommand = 13, kTagAlarm = 14, kTagMemberIndex = 15,
  kTagMemberName = 16, kTagMemberCommunity = 17,
};

// Attaches the get and set methods to the view's object records.
void bind_ups_objects();
int get_ups_scalar(ObjectInstance* oi, VarBind* v, AgentOperation operation);
int get_member_column(ObjectInstance* oi, VarBind* v, AgentOperation operation);
int get_module_column(ObjectInstance* oi, VarBind* v, AgentOperation operation);
// 7 octets from a "MM/DD/YY HH:MM:SS" text of at most `size` bytes.
// A module's date as the 7 octets of a DateAndTime without its time zone.
inline constexpr std::size_t kModuleDateOctets = 7;
void make_module_date(const char* text, std::size_t size, uint8_t out[kModuleDateOctets]);
