// The 18 vxlUps objects and the GET / GET-NEXT traversal.
#pragma once
#include "smux/codec/smux_codec.h"

enum UpsObjectTag : uint32_t {
  kTagMibRevMajor = 0, kTagMibRevMinor = 1, kTagMibCondition = 2, kTagPollFreq = 3,
  kTagModuleIndex = 4, kTagModuleName = 5, kTagModuleVersion = 6, kTagModuleDate = 7,
  kTagModulePurpose = 8, kTagLineStatus = 9, kTagUpsName = 10, kTagBatteryLife = 11,
  kTagShutdownDelay = 12, kTagLaunchCommand = 13, kTagAlarm = 14, kTagMemberIndex = 15,
  kTagMemberName = 16, kTagMemberCommunity = 17,
};

void bind_ups_objects();
void answer_get_pdu(SnmpPdu* pdu, int operation);
int get_ups_scalar(ObjectInstance* oi, VarBind* v, int offset);
int get_member_column(ObjectInstance* oi, VarBind* v, int offset);
int get_module_column(ObjectInstance* oi, VarBind* v, int offset);
// 7 octets from a "MM/DD/YY HH:MM:SS" text of at most `size` bytes.
void make_module_date(const char* text, std::size_t size, uint8_t out[7]);
