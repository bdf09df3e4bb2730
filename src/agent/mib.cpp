// The vxlUps view: its 18 objects, their binding to the object records of
// the definitions file and their get methods.
#include "agent/mib.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "agent/set.h"
#include "hostagent/community.h"
#include "monitor/contact.h"
#include "monitor/ups_state.h"
#include "platform/pace.h"
#include "upslink/tables.h"

namespace {

bool SameOid(const Oid& a, const Oid& b) { return oid_cmp(a, b) == 0; }

struct Binding {
  const char* name;
  GetMethod get;
  SetMethod set;
};

// In tag order: the index is the tag.
constexpr Binding kBindings[] = {
    {"vxlUpsMibRevMajor", get_ups_scalar, nullptr},
    {"vxlUpsMibRevMinor", get_ups_scalar, nullptr},
    {"vxlUpsMibCondition", get_ups_scalar, nullptr},
    {"vxlUpsOsCommonPollFreq", get_ups_scalar, set_ups_scalar},
    {"vxlUpsOsCommonModuleIndex", get_module_column, nullptr},
    {"vxlUpsOsCommonModuleName", get_module_column, nullptr},
    {"vxlUpsOsCommonModuleVersion", get_module_column, nullptr},
    {"vxlUpsOsCommonModuleDate", get_module_column, nullptr},
    {"vxlUpsOsCommonModulePurpose", get_module_column, nullptr},
    {"vxlUpsLineStatus", get_ups_scalar, nullptr},
    {"vxlUpsName", get_ups_scalar, nullptr},
    {"vxlUpsEstimatedBatteryLife", get_ups_scalar, nullptr},
    {"vxlUpsAutoShutdownDelay", get_ups_scalar, set_ups_scalar},
    {"vxlUpsLaunchCommand", get_ups_scalar, nullptr},
    {"vxlUpsAlarm", get_ups_scalar, nullptr},
    {"vxlUpsMemberIndex", get_member_column, nullptr},
    {"vxlUpsMemberName", get_member_column, nullptr},
    {"vxlUpsMemberCommunityStr", get_member_column, nullptr},
};

// A text field up to its first zero byte, never past its end.
int AnswerText(ObjectInstance* oi, VarBind* v, const void* field, std::size_t size) {
  const char* text = static_cast<const char*>(field);
  return o_string(oi, v, text, static_cast<int>(strnlen(text, size)));
}

int AnswerScalarValue(ObjectInstance* oi, VarBind* v) {
  switch (oi->ot->info) {
    case kTagMibRevMajor: return o_longword(oi, v, UpsState.MibRevMajor);
    case kTagMibRevMinor: return o_longword(oi, v, UpsState.MibRevMinor);
    case kTagMibCondition: return o_longword(oi, v, ToldCondition());
    case kTagPollFreq: return o_longword(oi, v, PollCount);
    case kTagLineStatus: return o_longword(oi, v, UpsState.LineStatus);
    case kTagUpsName: return AnswerText(oi, v, UpsState.UpsName, sizeof UpsState.UpsName);
    case kTagBatteryLife: return o_longword(oi, v, UpsState.EstimatedBatteryLife);
    case kTagShutdownDelay: return o_longword(oi, v, UpsState.AutoShutdownDelay);
    case kTagLaunchCommand:
      return AnswerText(oi, v, UpsState.LaunchCommand, sizeof UpsState.LaunchCommand);
    case kTagAlarm: return AnswerText(oi, v, UpsState.AlarmText, sizeof UpsState.AlarmText);
    default: return kNoSuchName;
  }
}

// The row a table column answers, or a get method result when there is none.
// On GET-NEXT the binding's name becomes the column's identifier and the row.
struct RowChoice {
  uint32_t row = 0;
  int result = kNoError;
};

RowChoice ChooseRow(ObjectInstance* oi, VarBind* v, AgentOperation operation, int rowCount,
                    bool visible) {
  const Oid& column = oi->ot->oid;
  const Oid& name = oi->name;
  RowChoice choice;
  if (operation == AgentOperation::Get) {
    if (name.len <= column.len) return {0, kNoSuchName};
    const uint32_t row = name.arcs[column.len];
    if (!visible || row < 1 || row > static_cast<uint32_t>(rowCount)) return {0, kNoSuchName};
    choice.row = row;
    return choice;
  }
  if (operation != AgentOperation::GetNext) return {0, kGenErr};
  if (!visible) return {0, kNotHere};
  if (SameOid(name, column)) {
    choice.row = 1;
  } else {
    if (name.len <= column.len) return {0, kNotHere};
    const uint32_t after = name.arcs[column.len];
    if (after >= static_cast<uint32_t>(rowCount)) return {0, kNotHere};
    choice.row = after + 1;
  }
  std::optional<Oid> next = oid_extend(column, 1);
  if (!next) return {0, kNotHere};
  next->arcs[next->len - 1] = choice.row;
  free_oid(v->name);
  v->name = *next;
  return choice;
}

// The DateAndTime octets (SNMPv2-TC): the 16-bit year, then one octet each.
constexpr std::size_t kDateYearAt = 0, kDateMonthAt = 2, kDateDayAt = 3, kDateHourAt = 4,
                      kDateMinuteAt = 5, kDateSecondAt = 6;
// A two-digit year from here on is of the 1900s, below it of the 2000s.
constexpr int kFirstYearOf1900s = 95;

// atoi at a position of a text of `length` characters: white space, a sign,
// digits; 0 at or beyond the end.
int ReadNumberAt(const char* text, std::size_t length, std::size_t position) {
  std::size_t i = position;
  while (i < length && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < length && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    value = std::min<int64_t>(value * 10 + (text[i] - '0'), INT32_MAX);
  return static_cast<int>(negative ? -value : value);
}

}  // namespace

void bind_ups_objects() {
  for (uint32_t tag = 0; tag < std::size(kBindings); ++tag) {
    ObjectType* ot = text2obj(kBindings[tag].name);
    if (ot == nullptr) continue;  // not in the definitions file: stays unanswered
    ot->info = tag;
    ot->getfnx = kBindings[tag].get;
    if (kBindings[tag].set != nullptr) ot->setfnx = kBindings[tag].set;
  }
}

int get_ups_scalar(ObjectInstance* oi, VarBind* v, AgentOperation operation) {
  const Oid& id = oi->ot->oid;
  const Oid& name = oi->name;
  if (operation == AgentOperation::Get) {
    if (name.len != id.len + 1 || !oid_is_prefix(id, name) || name.arcs[id.len] != 0)
      return kNoSuchName;
  } else if (operation == AgentOperation::GetNext) {
    if (!SameOid(name, id)) return kNotHere;
    std::optional<Oid> instance = oid_extend(id, 1);
    if (!instance) return kNotHere;
    instance->arcs[instance->len - 1] = 0;
    free_oid(v->name);
    v->name = *instance;
  } else {
    return kGenErr;
  }
  return AnswerScalarValue(oi, v);
}

int get_member_column(ObjectInstance* oi, VarBind* v, AgentOperation operation) {
  const int rows = std::clamp(NodeCount, 0, kMaxNodes);
  const RowChoice choice = ChooseRow(oi, v, operation, rows, NodeCount >= 2);
  if (choice.result != kNoError) return choice.result;
  const uint8_t* node = Nodes[choice.row - 1];
  switch (oi->ot->info) {
    case kTagMemberIndex: return o_longword(oi, v, static_cast<int32_t>(choice.row));
    case kTagMemberName:
      if (node == nullptr) return o_string(oi, v, "", 0);
      return AnswerText(oi, v, node + kNodeAddress, kNodeAddressSize);
    case kTagMemberCommunity: return AnswerText(oi, v, AgentCommunity, sizeof AgentCommunity);
    default: return kNoSuchName;
  }
}

int get_module_column(ObjectInstance* oi, VarBind* v, AgentOperation operation) {
  // Rows exist only for the records the table holds.
  const int rows = std::clamp(ModuleCount, 0, kMaxModules);
  const RowChoice choice = ChooseRow(oi, v, operation, rows, ModuleCount >= 1);
  if (choice.result != kNoError) return choice.result;
  const uint8_t* module = ModuleTable[choice.row - 1].data();
  switch (oi->ot->info) {
    case kTagModuleIndex: return o_longword(oi, v, static_cast<int32_t>(choice.row));
    case kTagModuleName: return AnswerText(oi, v, module + kModuleName, kModuleNameSize);
    case kTagModuleVersion: return AnswerText(oi, v, module + kModuleVersion, kModuleVersionSize);
    case kTagModuleDate: {
      uint8_t date[kModuleDateOctets];
      make_module_date(reinterpret_cast<const char*>(module + kModuleDate), kModuleDateSize, date);
      return o_string(oi, v, reinterpret_cast<const char*>(date), sizeof date);
    }
    case kTagModulePurpose: return AnswerText(oi, v, module + kModulePurpose, kModulePurposeSize);
    default: return kNoSuchName;
  }
}

void make_module_date(const char* text, std::size_t size, uint8_t out[kModuleDateOctets]) {
  const std::size_t length = strnlen(text, size);
  const int month = ReadNumberAt(text, length, kModuleDateMonthAt);
  const int day = ReadNumberAt(text, length, kModuleDateDayAt);
  const int twoDigitYear = ReadNumberAt(text, length, kModuleDateYearAt);
  const int hour = ReadNumberAt(text, length, kModuleDateHourAt);
  const int minute = ReadNumberAt(text, length, kModuleDateMinuteAt);
  const int second = ReadNumberAt(text, length, kModuleDateSecondAt);
  const auto year = static_cast<uint16_t>(twoDigitYear < kFirstYearOf1900s ? 2000 + twoDigitYear
                                                                           : 1900 + twoDigitYear);
  out[kDateYearAt] = static_cast<uint8_t>(year >> 8);  // most significant byte first
  out[kDateYearAt + 1] = static_cast<uint8_t>(year & 0xFF);
  out[kDateMonthAt] = static_cast<uint8_t>(month);
  out[kDateDayAt] = static_cast<uint8_t>(day);
  out[kDateHourAt] = static_cast<uint8_t>(hour);
  out[kDateMinuteAt] = static_cast<uint8_t>(minute);
  out[kDateSecondAt] = static_cast<uint8_t>(second);
}
