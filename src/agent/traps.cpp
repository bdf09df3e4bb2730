// The enterprise traps and the binding lists they carry.
#include "agent/traps.h"

#include <cstdio>
#include <cstring>

#include "agent/agent.h"
#include "hostagent/scripts.h"
#include "monitor/ups_state.h"
#include "snmp/oids.h"

namespace {

// The last binding of the list being built; one list is built at a time.
VarBind* LastBinding = nullptr;

// The stores are fixed-size; make sure the library gets a terminated text.
template <std::size_t N>
struct BoundedText {
  char text[N + 1] = {};
  explicit BoundedText(const char (&store)[N]) { std::memcpy(text, store, strnlen(store, N)); }
};

bool KnownTrap(int code) {
  return code >= kTrapPowerFail && code <= kTrapInfo && code != kTrapUnused;
}

}  // namespace

VarBind* append_varbind(VarBind** list, VarBind* binding) {
  binding->next = nullptr;
  if (*list == nullptr)
    *list = binding;
  else
    LastBinding->next = binding;
  LastBinding = binding;
  return binding;
}

int build_varbind_sysname(VarBind** list) {
  const std::optional<Oid> name = make_obj_id_from_dot(kTrapSysNameName);
  if (!name) return -1;
  static Octets octets;  // too big for the stack of every trap
  const BoundedText sysName(AgentValues.SysNameValue);
  if (!make_octet_from_text(sysName.text, &octets)) {
    std::fputs("build_varbind_sysname: make_octet_from_text()  failed\n", stderr);
    return -1;
  }
  VarBind* binding = make_varbind(*name, kTagOctetString, 0, 0, &octets, nullptr);
  if (binding == nullptr) return -1;
  append_varbind(list, binding);
  return 0;
}

int build_varbind_integer(VarBind** list, int32_t value, const char* objectName) {
  const std::optional<Oid> name = make_obj_id_from_dot(objectName);
  if (!name) return -1;
  VarBind* binding = make_varbind(*name, kTagInteger, 0, value, nullptr, nullptr);
  if (binding == nullptr) return -1;
  append_varbind(list, binding);
  return 0;
}

int build_varbind_octet(VarBind** list, const char* text, const char* objectName) {
  const std::optional<Oid> name = make_obj_id_from_dot(objectName);
  if (!name) return -1;
  static Octets octets;
  if (!make_octet_from_text(text, &octets)) return -1;
  VarBind* binding = make_varbind(*name, kTagOctetString, 0, 0, &octets, nullptr);
  if (binding == nullptr) return -1;
  append_varbind(list, binding);
  return 0;
}

int send_ups_trap(int code) {
  if (!KnownTrap(code)) return -1;
  VarBind* list = nullptr;
  LastBinding = nullptr;
  bool built = build_varbind_sysname(&list) == 0 &&
               build_varbind_integer(&list, AgentValues.HostCondition, kTrapHostConditionName) == 0;
  if (built && code == kTrapPowerFail)
    built = build_varbind_integer(&list, UpsState.EstimatedBatteryLife, kTrapBatteryLifeName) == 0;
  if (built && (code == kTrapAlarm || code == kTrapInfo)) {
    const BoundedText alarm(UpsState.AlarmText);
    built = build_varbind_octet(&list, alarm.text, kTrapAlarmName) == 0;
  }
  if (!built) {
    if (list != nullptr) free_varbind_list(list);
    return -1;
  }
  const int sent =
      SendAgentTrap(AgentTrap{nullptr, kGenericEnterpriseSpecific, code - kTrapBase, list});
  free_varbind_list(list);
  return sent == -1 ? 0 : 1;
}
