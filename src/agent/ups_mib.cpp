// The standard UPS-MIB view: its object table, the state each object is read
// from, and GET / GET-NEXT over it. Every object is read-only; the groups
// the daemon has no data for (with the UPS service: voltages, load; tests,
// control) are absent. With a NUT source the measured objects come from its
// variables (kNutNumbers, kNutTexts below): a variable NUT does not give is
// an absent instance.
#include "agent/ups_mib.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <time.h>

#include "agent/agent.h"
#include "monitor/analysis.h"
#include "monitor/contact.h"
#include "monitor/nut_source.h"
#include "monitor/ups_state.h"
#include "monitor/ups_values.h"
#include "platform/host_identity.h"
#include "platform/version.h"
#include "snmp/oids.h"
#include "upslink/tables.h"

namespace {

enum class Tag : uint8_t {
  Manufacturer, Model, AgentVersion, IdentName, AttachedDevices,
  BatteryStatus, SecondsOnBattery, MinutesRemaining,
  LineBads, InputNumLines, OutputSource, AlarmsPresent,
  AlarmDescr, AlarmTime, LowBattTime,
  // Only from a NUT source's variables:
  UpsSoftwareVersion, ChargeRemaining, BatteryVoltage, BatteryCurrent, BatteryTemperature,
  InputFrequency, InputVoltage, InputCurrent, InputTruePower,
  OutputFrequency, OutputNumLines, OutputVoltage, OutputCurrent, OutputPower, OutputPercentLoad,
  BypassFrequency, BypassNumLines, BypassVoltage, BypassCurrent, BypassPower,
  ConfigInputVoltage, ConfigInputFreq, ConfigOutputVoltage, ConfigOutputFreq, ConfigOutputVA,
  ConfigOutputPower, ConfigLowVoltTransfer, ConfigHighVoltTransfer,
};

// An object: its arcs under upsMIB; a scalar's instance is .0, a column's
// the row's upsAlarmId, a line table's column the line's index (one line).
struct StandardObject {
  std::array<uint32_t, 5> arcs;
  uint8_t length;
  Tag tag;
  bool column;
  bool line = false;
};

// In MIB order.
constexpr StandardObject kObjects[] = {
    {{1, 1, 1}, 3, Tag::Manufacturer, false},       // upsIdentManufacturer
    {{1, 1, 2}, 3, Tag::Model, false},              // upsIdentModel
    {{1, 1, 3}, 3, Tag::UpsSoftwareVersion, false}, // upsIdentUPSSoftwareVersion
    {{1, 1, 4}, 3, Tag::AgentVersion, false},       // upsIdentAgentSoftwareVersion
    {{1, 1, 5}, 3, Tag::IdentName, false},          // upsIdentName
    {{1, 1, 6}, 3, Tag::AttachedDevices, false},    // upsIdentAttachedDevices
    {{1, 2, 1}, 3, Tag::BatteryStatus, false},      // upsBatteryStatus
    {{1, 2, 2}, 3, Tag::SecondsOnBattery, false},   // upsSecondsOnBattery
    {{1, 2, 3}, 3, Tag::MinutesRemaining, false},   // upsEstimatedMinutesRemaining
    {{1, 2, 4}, 3, Tag::ChargeRemaining, false},    // upsEstimatedChargeRemaining
    {{1, 2, 5}, 3, Tag::BatteryVoltage, false},     // upsBatteryVoltage
    {{1, 2, 6}, 3, Tag::BatteryCurrent, false},     // upsBatteryCurrent
    {{1, 2, 7}, 3, Tag::BatteryTemperature, false}, // upsBatteryTemperature
    {{1, 3, 1}, 3, Tag::LineBads, false},           // upsInputLineBads
    {{1, 3, 2}, 3, Tag::InputNumLines, false},      // upsInputNumLines
    {{1, 3, 3, 1, 2}, 5, Tag::InputFrequency, false, true},  // upsInputFrequency
    {{1, 3, 3, 1, 3}, 5, Tag::InputVoltage, false, true},    // upsInputVoltage
    {{1, 3, 3, 1, 4}, 5, Tag::InputCurrent, false, true},    // upsInputCurrent
    {{1, 3, 3, 1, 5}, 5, Tag::InputTruePower, false, true},  // upsInputTruePower
    {{1, 4, 1}, 3, Tag::OutputSource, false},       // upsOutputSource
    {{1, 4, 2}, 3, Tag::OutputFrequency, false},    // upsOutputFrequency
    {{1, 4, 3}, 3, Tag::OutputNumLines, false},     // upsOutputNumLines
    {{1, 4, 4, 1, 2}, 5, Tag::OutputVoltage, false, true},      // upsOutputVoltage
    {{1, 4, 4, 1, 3}, 5, Tag::OutputCurrent, false, true},      // upsOutputCurrent
    {{1, 4, 4, 1, 4}, 5, Tag::OutputPower, false, true},        // upsOutputPower
    {{1, 4, 4, 1, 5}, 5, Tag::OutputPercentLoad, false, true},  // upsOutputPercentLoad
    {{1, 5, 1}, 3, Tag::BypassFrequency, false},    // upsBypassFrequency
    {{1, 5, 2}, 3, Tag::BypassNumLines, false},     // upsBypassNumLines
    {{1, 5, 3, 1, 2}, 5, Tag::BypassVoltage, false, true},  // upsBypassVoltage
    {{1, 5, 3, 1, 3}, 5, Tag::BypassCurrent, false, true},  // upsBypassCurrent
    {{1, 5, 3, 1, 4}, 5, Tag::BypassPower, false, true},    // upsBypassPower
    {{1, 6, 1}, 3, Tag::AlarmsPresent, false},      // upsAlarmsPresent
    // upsAlarmId (1.6.2.1.1) is the table's index, not-accessible: not served.
    {{1, 6, 2, 1, 2}, 5, Tag::AlarmDescr, true},    // upsAlarmDescr
    {{1, 6, 2, 1, 3}, 5, Tag::AlarmTime, true},     // upsAlarmTime
    {{1, 9, 1}, 3, Tag::ConfigInputVoltage, false},      // upsConfigInputVoltage
    {{1, 9, 2}, 3, Tag::ConfigInputFreq, false},         // upsConfigInputFreq
    {{1, 9, 3}, 3, Tag::ConfigOutputVoltage, false},     // upsConfigOutputVoltage
    {{1, 9, 4}, 3, Tag::ConfigOutputFreq, false},        // upsConfigOutputFreq
    {{1, 9, 5}, 3, Tag::ConfigOutputVA, false},          // upsConfigOutputVA
    {{1, 9, 6}, 3, Tag::ConfigOutputPower, false},       // upsConfigOutputPower
    {{1, 9, 7}, 3, Tag::LowBattTime, false},        // upsConfigLowBattTime
    {{1, 9, 9}, 3, Tag::ConfigLowVoltTransfer, false},   // upsConfigLowVoltageTransferPoint
    {{1, 9, 10}, 3, Tag::ConfigHighVoltTransfer, false}, // upsConfigHighVoltageTransferPoint
};

// The NUT variables the view reads: the one table of what each NUT
// variable becomes (docs/OPERATIONS.md lists it too). The value times
// `scale`, rounded, must lie in the object's range, else it is absent.
struct NutNumber {
  Tag tag;
  const char* variable;
  int32_t scale;
  int64_t min, max;
};
constexpr int64_t kNonNegativeMax = INT32_MAX;
constexpr NutNumber kNutNumbers[] = {
    {Tag::ChargeRemaining, "battery.charge", 1, 0, 100},            // percent
    {Tag::BatteryVoltage, "battery.voltage", 10, 0, kNonNegativeMax},  // V -> 0.1 V
    {Tag::BatteryCurrent, "battery.current", 10, INT32_MIN, INT32_MAX},  // A -> 0.1 A
    {Tag::BatteryTemperature, "battery.temperature", 1, INT32_MIN, INT32_MAX},  // degrees C
    {Tag::InputFrequency, "input.frequency", 10, 0, kNonNegativeMax},  // Hz -> 0.1 Hz
    {Tag::InputVoltage, "input.voltage", 1, 0, kNonNegativeMax},       // V
    {Tag::InputCurrent, "input.current", 10, 0, kNonNegativeMax},      // A -> 0.1 A
    {Tag::InputTruePower, "input.realpower", 1, 0, kNonNegativeMax},   // W
    {Tag::OutputFrequency, "output.frequency", 10, 0, kNonNegativeMax},
    {Tag::OutputVoltage, "output.voltage", 1, 0, kNonNegativeMax},
    {Tag::OutputCurrent, "output.current", 10, 0, kNonNegativeMax},
    {Tag::OutputPower, "output.realpower", 1, 0, kNonNegativeMax},
    {Tag::OutputPercentLoad, "ups.load", 1, 0, 200},                   // percent
    {Tag::BypassFrequency, "input.bypass.frequency", 10, 0, kNonNegativeMax},
    {Tag::BypassVoltage, "input.bypass.voltage", 1, 0, kNonNegativeMax},
    {Tag::BypassCurrent, "input.bypass.current", 10, 0, kNonNegativeMax},
    {Tag::BypassPower, "input.bypass.realpower", 1, 0, kNonNegativeMax},
    {Tag::ConfigInputVoltage, "input.voltage.nominal", 1, 0, kNonNegativeMax},
    {Tag::ConfigInputFreq, "input.frequency.nominal", 10, 0, kNonNegativeMax},
    {Tag::ConfigOutputVoltage, "output.voltage.nominal", 1, 0, kNonNegativeMax},
    {Tag::ConfigOutputFreq, "output.frequency.nominal", 10, 0, kNonNegativeMax},
    {Tag::ConfigOutputVA, "ups.power.nominal", 1, 0, kNonNegativeMax},      // VA
    {Tag::ConfigOutputPower, "ups.realpower.nominal", 1, 0, kNonNegativeMax},  // W
    {Tag::ConfigLowVoltTransfer, "input.transfer.low", 1, 0, kNonNegativeMax},   // V
    {Tag::ConfigHighVoltTransfer, "input.transfer.high", 1, 0, kNonNegativeMax},  // V
};
// Texts: the first variable NUT gives.
struct NutText {
  Tag tag;
  const char* variable;
  const char* otherwise;
  std::size_t max;
};
constexpr NutText kNutTexts[] = {
    {Tag::Manufacturer, "ups.mfr", "device.mfr", 31},
    {Tag::Model, "ups.model", "device.model", 63},
    {Tag::UpsSoftwareVersion, "ups.firmware", "ups.firmware.aux", 63},
};
// upsConfigLowBattTime: NUT's battery.runtime.low, seconds rounded up to minutes.
constexpr const char* kNutLowBatteryRuntime = "battery.runtime.low";
// The line counts a NUT source answers when a column of the line's table has a value.
constexpr Tag kOutputColumns[] = {Tag::OutputVoltage, Tag::OutputCurrent, Tag::OutputPower,
                                  Tag::OutputPercentLoad};
constexpr Tag kBypassColumns[] = {Tag::BypassVoltage, Tag::BypassCurrent, Tag::BypassPower};
constexpr uint32_t kOnlyLine = 1;

constexpr std::size_t kIdentTextMax = 63;    // upsIdent texts: SIZE (0..63)
constexpr std::size_t kManufacturerMax = 31;
constexpr int32_t kInputLines = 1;

Oid UpsMibOid(const uint32_t* arcs, std::size_t count) {
  static const Oid root = make_obj_id_from_dot(kUpsMibRoot).value_or(Oid{});
  Oid oid = root;
  for (std::size_t i = 0; i < count; ++i) oid.arcs[oid.len++] = arcs[i];
  return oid;
}

Oid InstanceOid(const StandardObject& object, uint32_t index) {
  Oid oid = UpsMibOid(object.arcs.data(), object.length);
  oid.arcs[oid.len++] = index;
  return oid;
}

int64_t MonotonicHundredths() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kTimeTicksPerSecond +
         now.tv_nsec / (1'000'000'000 / kTimeTicksPerSecond);
}

// The daemon's start, taken as the program is loaded (before main), so
// upsAlarmTime counts from the start and not from the first alarm.
const int64_t StartHundredths = MonotonicHundredths();

uint32_t RealUptime() { return static_cast<uint32_t>(MonotonicHundredths() - StartHundredths); }

void PutInteger(VarBind* v, uint8_t tag, int64_t value) {
  v->value = Value{};
  v->value.tag = tag;
  v->value.integer = value;
}

void PutText(VarBind* v, const char* text, std::size_t max) {
  v->value = Value{};
  v->value.tag = kTagOctetString;
  const std::size_t n = strnlen(text, max);
  std::memcpy(v->value.octets.bytes.data(), text, n);
  v->value.octets.len = static_cast<uint16_t>(n);
}

// The group's member names, ", " between them, cut at the syntax's size.
void PutMemberNames(VarBind* v) {
  char text[kIdentTextMax + 1] = {};
  std::size_t used = 0;
  const int rows = std::clamp(NodeCount, 0, kMaxNodes);
  for (int i = 0; i < rows && NodeCount >= 2; ++i) {
    if (Nodes[i] == nullptr) continue;
    const char* name = reinterpret_cast<const char*>(Nodes[i] + kNodeAddress);
    const std::size_t length = strnlen(name, kNodeAddressSize);
    const char* separator = used > 0 ? ", " : "";
    const std::size_t need = std::strlen(separator) + length;
    if (used + need > kIdentTextMax) break;
    std::memcpy(text + used, separator, std::strlen(separator));
    std::memcpy(text + used + std::strlen(separator), name, length);
    used += need;
  }
  PutText(v, text, used);
}

const AlarmRow* FindAlarm(UpsAlarm alarm) {
  for (int i = 0; i < StandardAlarms.count; ++i)
    if (StandardAlarms.rows[i].alarm == alarm) return &StandardAlarms.rows[i];
  return nullptr;
}

const AlarmRow* FindAlarmRow(uint32_t id) {
  for (int i = 0; i < StandardAlarms.count; ++i)
    if (StandardAlarms.rows[i].id == id) return &StandardAlarms.rows[i];
  return nullptr;
}

// A NUT variable's number, scaled, when it is there and in range.
bool NutNumberValue(Tag tag, VarBind* v) {
  for (const NutNumber& n : kNutNumbers) {
    if (n.tag != tag) continue;
    double value = 0;
    if (!NutNumberNow(n.variable, &value)) return false;
    const double scaled = std::round(value * n.scale);
    if (scaled < static_cast<double>(n.min) || scaled > static_cast<double>(n.max)) return false;
    if (v != nullptr) PutInteger(v, kTagInteger, static_cast<int64_t>(scaled));
    return true;
  }
  return false;
}

bool NutTextValue(Tag tag, VarBind* v) {
  for (const NutText& t : kNutTexts) {
    if (t.tag != tag) continue;
    const char* text = NutVariableNow(t.variable);
    if (text == nullptr) text = NutVariableNow(t.otherwise);
    if (text == nullptr) return false;
    PutText(v, text, t.max);
    return true;
  }
  return false;
}

template <std::size_t N>
bool AnyNutNumber(const Tag (&tags)[N]) {
  for (const Tag tag : tags)
    if (NutNumberValue(tag, nullptr)) return true;
  return false;
}

// What a NUT source says of the output (upsOutputSource).
int32_t NutOutputSource(const StandardUpsStatus& status) {
  const uint32_t flags = NutStatusNow();
  if (status.outputOff) return kSourceNone;
  if (status.onBypass) return kSourceBypass;
  if (status.onBattery) return kSourceBattery;
  if (flags & kNutBoost) return kSourceBooster;
  if (flags & kNutTrim) return kSourceReducer;
  return kSourceNormal;
}

// The objects a NUT source answers otherwise than the UPS service, or alone;
// false: absent. Only called with the NUT source on.
bool NutScalarValue(Tag tag, const StandardUpsStatus& status, VarBind* v) {
  switch (tag) {
    case Tag::Manufacturer:
    case Tag::Model:
    case Tag::UpsSoftwareVersion: return NutTextValue(tag, v);
    case Tag::IdentName: PutText(v, NutUpsName(), kIdentTextMax); return true;
    case Tag::OutputSource: {
      const bool known = status.statusKnown && !status.contactLost;
      PutInteger(v, kTagInteger, known ? NutOutputSource(status) : kSourceOther);
      return true;
    }
    case Tag::LowBattTime: {
      double seconds = 0;
      if (!NutNumberNow(kNutLowBatteryRuntime, &seconds) || seconds < 0) return false;
      PutInteger(v, kTagInteger, static_cast<int64_t>(std::ceil(std::min(seconds / 60, 1e9))));
      return true;
    }
    case Tag::OutputNumLines:
      if (!AnyNutNumber(kOutputColumns)) return false;
      PutInteger(v, kTagInteger, kOnlyLine);
      return true;
    case Tag::BypassNumLines:
      if (!AnyNutNumber(kBypassColumns)) return false;
      PutInteger(v, kTagInteger, kOnlyLine);
      return true;
    default: return NutNumberValue(tag, v);
  }
}

bool NutAnswers(Tag tag) {
  switch (tag) {
    case Tag::Manufacturer: case Tag::Model: case Tag::UpsSoftwareVersion: case Tag::IdentName:
    case Tag::OutputSource: case Tag::LowBattTime: case Tag::OutputNumLines:
    case Tag::BypassNumLines: return true;
    default:
      for (const NutNumber& n : kNutNumbers)
        if (n.tag == tag) return true;
      return false;
  }
}

// A scalar's value; false when the daemon has none to give.
bool ScalarValue(Tag tag, VarBind* v) {
  const StandardUpsStatus status = ReadStandardUpsStatus();
  if (NutSourceActive() && NutAnswers(tag)) return NutScalarValue(tag, status, v);
  switch (tag) {
    case Tag::Manufacturer: PutText(v, "Vexlor", kManufacturerMax); return true;
    case Tag::Model: PutText(v, UpsState.UpsName, sizeof UpsState.UpsName); return true;
    case Tag::AgentVersion: PutText(v, "zelagent " ZEL_VERSION, kIdentTextMax); return true;
    case Tag::IdentName: {
      // The node the daemon polls as the UPS service.
      if (CurrentServer < 0 || CurrentServer >= kMaxNodes || Nodes[CurrentServer] == nullptr) {
        PutText(v, "", 0);
        return true;
      }
      const char* name = reinterpret_cast<const char*>(Nodes[CurrentServer] + kNodeAddress);
      PutText(v, name, std::min<std::size_t>(kNodeAddressSize, kIdentTextMax));
      return true;
    }
    case Tag::AttachedDevices: PutMemberNames(v); return true;
    case Tag::BatteryStatus: {
      int32_t value = kBatteryNormal;
      if (!status.statusKnown || status.contactLost) value = kBatteryUnknown;
      else if (AlarmHolds(UpsAlarm::LowBattery, status) || status.lowBattery) value = kBatteryLow;
      PutInteger(v, kTagInteger, value);
      return true;
    }
    case Tag::SecondsOnBattery: {
      const AlarmRow* row = FindAlarm(UpsAlarm::OnBattery);
      const int64_t seconds = row != nullptr ? ContactClock() - row->since : 0;
      PutInteger(v, kTagInteger, std::clamp<int64_t>(seconds, 0, INT32_MAX));
      return true;
    }
    case Tag::MinutesRemaining:
      if (UpsState.EstimatedBatteryLife < 1) return false;  // PositiveInteger: none known
      PutInteger(v, kTagInteger, UpsState.EstimatedBatteryLife);
      return true;
    case Tag::LineBads: PutInteger(v, kTagCounter, StandardAlarms.lineBads); return true;
    case Tag::InputNumLines: PutInteger(v, kTagInteger, kInputLines); return true;
    case Tag::OutputSource: {
      int32_t value = status.onBattery ? kSourceBattery : kSourceNormal;
      if (!status.statusKnown || status.contactLost) value = kSourceOther;
      PutInteger(v, kTagInteger, value);
      return true;
    }
    case Tag::AlarmsPresent: PutInteger(v, kTagGauge, StandardAlarms.count); return true;
    case Tag::LowBattTime:
      // The battery minutes left when the countdown enters its last minute.
      PutInteger(v, kTagInteger, UpsState.AutoShutdownDelay >= 0 ? UpsState.AutoShutdownDelay + 1 : 1);
      return true;
    default: return false;
  }
}

void ColumnValue(Tag tag, const AlarmRow& row, VarBind* v) {
  switch (tag) {
    case Tag::AlarmDescr: {
      v->value = Value{};
      v->value.tag = kTagOid;
      // upsWellKnownAlarms, then the alarm's own arc.
      static const Oid alarms = make_obj_id_from_dot(kWellKnownAlarms).value_or(Oid{});
      v->value.oid = alarms;
      v->value.oid.arcs[v->value.oid.len++] = static_cast<uint32_t>(row.alarm);
      return;
    }
    default: PutInteger(v, kTagTimeTicks, row.time); return;
  }
}

int AnswerGet(VarBind* v) {
  for (const StandardObject& object : kObjects) {
    const Oid base = UpsMibOid(object.arcs.data(), object.length);
    if (!oid_is_prefix(base, v->name)) continue;
    // Under one of our objects: a wrong instance, not a missing object.
    if (v->name.len != base.len + 1) return kNoSuchInstanceHere;
    const uint32_t index = v->name.arcs[base.len];
    if (object.line)
      return index == kOnlyLine && ScalarValue(object.tag, v) ? kNoError : kNoSuchInstanceHere;
    if (!object.column) return index == 0 && ScalarValue(object.tag, v) ? kNoError : kNoSuchInstanceHere;
    const AlarmRow* row = FindAlarmRow(index);
    if (row == nullptr) return kNoSuchInstanceHere;
    ColumnValue(object.tag, *row, v);
    return kNoError;
  }
  return kNoSuchName;
}

int AnswerGetNext(VarBind* v) {
  const Oid requested = v->name;
  for (const StandardObject& object : kObjects) {
    if (!object.column) {
      const Oid instance = InstanceOid(object, object.line ? kOnlyLine : 0);
      if (oid_cmp(instance, requested) <= 0) continue;
      VarBind answer;
      answer.name = instance;
      if (!ScalarValue(object.tag, &answer)) continue;
      v->name = answer.name;
      v->value = answer.value;
      return kNoError;
    }
    for (int i = 0; i < StandardAlarms.count; ++i) {  // rows in order of their ids
      const Oid instance = InstanceOid(object, StandardAlarms.rows[i].id);
      if (oid_cmp(instance, requested) <= 0) continue;
      v->name = instance;
      ColumnValue(object.tag, StandardAlarms.rows[i], v);
      return kNoError;
    }
  }
  return kNotHere;
}

}  // namespace

uint32_t (*StandardUptime)() = RealUptime;

StandardUpsStatus ReadStandardUpsStatus() {
  StandardUpsStatus s;
  const UpsVerdict verdict = CurrentUpsVerdict();
  s.statusKnown = verdict.statusKnown;
  s.contactLost = ServiceContactLost(ContactClock());
  s.onBattery = verdict.onBattery;
  s.countdown = verdict.countdown;
  s.lastMinute = verdict.lastMinute;
  s.shutdownByte = verdict.shutdownByte;
  s.fault = verdict.fault;
  if (NutSourceActive()) {
    // The status bytes a NUT source sets are its tokens, each an alarm of
    // its own; only ALARM stays a general fault. Nothing while contact is lost.
    const uint32_t flags = NutStatusNow();
    s.fault = (flags & kNutAlarm) != 0;
    s.lowBattery = (flags & kNutLowBattery) != 0;
    s.batteryBad = (flags & kNutReplaceBattery) != 0;
    s.overload = (flags & kNutOverload) != 0;
    s.onBypass = (flags & kNutBypass) != 0;
    s.outputOff = (flags & kNutOff) != 0;
    s.testing = (flags & kNutCalibrating) != 0;
  }
  return s;
}

bool AlarmHolds(UpsAlarm alarm, const StandardUpsStatus& s) {
  switch (alarm) {
    case UpsAlarm::OnBattery: return s.onBattery;
    case UpsAlarm::LowBattery: return s.lastMinute || s.lowBattery;
    case UpsAlarm::GeneralFault: return s.fault;
    case UpsAlarm::CommunicationsLost: return s.contactLost;
    case UpsAlarm::ShutdownPending: return s.countdown;
    case UpsAlarm::ShutdownImminent: return s.lastMinute || s.shutdownByte;
    case UpsAlarm::BatteryBad: return s.batteryBad;
    case UpsAlarm::OutputOverload: return s.overload;
    case UpsAlarm::OnBypass: return s.onBypass;
    case UpsAlarm::UpsOutputOff: return s.outputOff;
    case UpsAlarm::TestInProgress: return s.testing;
  }
  return false;
}

bool RegisterStandardUpsView() {
  return RegisterAgentView(AgentView{kUpsMibRoot, nullptr, AnswerStandardUpsBinding, "upsMIB"});
}

int AnswerStandardUpsBinding(AgentOperation operation, VarBind* v) {
  if (v == nullptr) return kGenErr;
  if (operation == AgentOperation::Get) return AnswerGet(v);
  if (operation == AgentOperation::GetNext) return AnswerGetNext(v);
  return kNoSuchName;  // nothing here is writable
}

void ResetStandardUpsView() {
  DisableStandardUpsView();
  ResetStandardAlarms();
  StandardUptime = RealUptime;
}
