// The standard view's alarm table kept up with the state, and the standard
// traps: upsTrapOnBattery at a power failure, upsTrapAlarmEntryAdded and
// upsTrapAlarmEntryRemoved for every row. They leave the core as enterprise
// upsTraps with the notification's last sub-identifier as the specific
// number; a session that can send a notification's own identifier sends
// upsTraps.0.N's standard form, upsTraps.N.
#include <optional>

#include "agent/agent.h"
#include "agent/ups_mib.h"
#include "monitor/contact.h"
#include "snmp/oids.h"

namespace {

AlarmTable TheStandardAlarms;

bool ViewOn = false;

constexpr const char* kOnBatteryObjects[] = {
    kUpsEstimatedMinutesRemainingOid, kUpsSecondsOnBatteryOid, kUpsConfigLowBattTimeOid};

std::optional<Oid> WithArc(const char* text, uint32_t arc) {
  std::optional<Oid> oid = make_obj_id_from_dot(text);
  if (!oid) return std::nullopt;
  std::optional<Oid> longer = oid_extend(*oid, 1);
  if (longer) longer->arcs[longer->len - 1] = arc;
  return longer;
}

// Appends to the list; false when the pool is out of bindings.
bool Append(VarBind** list, VarBind** last, VarBind* binding) {
  if (binding == nullptr) return false;
  binding->next = nullptr;
  if (*list == nullptr) *list = binding;
  else (*last)->next = binding;
  *last = binding;
  return true;
}

void Send(StandardTrap trap, VarBind* list, bool built) {
  static const std::optional<Oid> enterprise = make_obj_id_from_dot(kUpsTrapsRoot);
  if (built && enterprise)
    SendAgentTrap(AgentTrap{&*enterprise, kGenericEnterpriseSpecific, trap, list});
  if (list != nullptr) free_varbind_list(list);
}

void SendAlarmTrap(StandardTrap trap, const AlarmRow& row) {
  VarBind* list = nullptr;
  VarBind* last = nullptr;
  const std::optional<Oid> idName = WithArc(kAlarmIdColumn, row.id);
  const std::optional<Oid> descrName = WithArc(kAlarmDescrColumn, row.id);
  const std::optional<Oid> descr = WithArc(kWellKnownAlarms, static_cast<uint32_t>(row.alarm));
  const bool built =
      idName && descrName && descr &&
      Append(&list, &last,
             make_varbind(*idName, kTagInteger, 0, static_cast<int32_t>(row.id), nullptr, nullptr)) &&
      Append(&list, &last, make_varbind(*descrName, kTagOid, 0, 0, nullptr, &*descr));
  Send(trap, list, built);
}

void SendOnBatteryTrap() {
  VarBind* list = nullptr;
  VarBind* last = nullptr;
  bool built = true;
  for (const char* text : kOnBatteryObjects) {
    const std::optional<Oid> name = make_obj_id_from_dot(text);
    if (!name) {
      built = false;
      break;
    }
    VarBind* binding = make_varbind(*name, kTagNull, 0, 0, nullptr, nullptr);
    if (binding == nullptr) {
      built = false;
      break;
    }
    // An object without a value (no battery estimate yet) is left out.
    if (AnswerStandardUpsBinding(AgentOperation::Get, binding) != kNoError) {
      free_varbind_list(binding);
      continue;
    }
    Append(&list, &last, binding);
  }
  Send(kTrapOnBattery, list, built);
}

void RemoveRow(int i) {
  for (int k = i; k + 1 < TheStandardAlarms.count; ++k)
    TheStandardAlarms.rows[k] = TheStandardAlarms.rows[k + 1];
  --TheStandardAlarms.count;
}

}  // namespace

const AlarmTable& StandardAlarms = TheStandardAlarms;

AlarmTable& StandardAlarmsForTest() { return TheStandardAlarms; }

void ResetStandardAlarms() { TheStandardAlarms = AlarmTable{}; }

bool StandardUpsViewOn() { return ViewOn; }

bool EnableStandardUpsView() {
  ViewOn = RegisterStandardUpsView();
  return ViewOn;
}

void DisableStandardUpsView() { ViewOn = false; }

void UpdateStandardAlarms() {
  if (!ViewOn) return;
  const StandardUpsStatus status = ReadStandardUpsStatus();
  for (int i = 0; i < TheStandardAlarms.count;) {
    const AlarmRow row = TheStandardAlarms.rows[i];
    if (AlarmHolds(row.alarm, status)) {
      ++i;
      continue;
    }
    RemoveRow(i);
    SendAlarmTrap(kTrapAlarmEntryRemoved, row);
  }
  for (UpsAlarm alarm : kUpsAlarms) {
    if (!AlarmHolds(alarm, status)) continue;
    bool present = false;
    for (int i = 0; i < TheStandardAlarms.count; ++i)
      if (TheStandardAlarms.rows[i].alarm == alarm) present = true;
    if (present || TheStandardAlarms.count >= kMaxAlarmRows) continue;
    AlarmRow& row = TheStandardAlarms.rows[TheStandardAlarms.count++];
    row = AlarmRow{++TheStandardAlarms.lastId, alarm, StandardUptime(), ContactClock()};
    if (alarm == UpsAlarm::OnBattery) {
      ++TheStandardAlarms.lineBads;
      SendOnBatteryTrap();
    }
    SendAlarmTrap(kTrapAlarmEntryAdded, row);
  }
}
