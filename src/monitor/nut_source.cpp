// The NUT source: a upsd's variables into the daemon's one UPS state.
#include "monitor/nut_source.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <time.h>

#include "monitor/analysis.h"
#include "monitor/contact.h"
#include "monitor/nut_events.h"
#include "monitor/ups_state.h"
#include "monitor/ups_values.h"
#include "nut/client.h"
#include "platform/settings.h"
#include "platform/wait.h"
#include "monitor/monitor_store.h"

namespace {

struct StatusToken {
  std::string_view word;
  uint32_t flag;
};
constexpr StatusToken kStatusTokens[] = {
    {"OL", kNutOnLine},          {"OB", kNutOnBattery},      {"LB", kNutLowBattery},
    {"HB", kNutHighBattery},     {"RB", kNutReplaceBattery}, {"CHRG", kNutCharging},
    {"DISCHRG", kNutDischarging}, {"BYPASS", kNutBypass},    {"CAL", kNutCalibrating},
    {"OFF", kNutOff},            {"OVER", kNutOverload},     {"TRIM", kNutTrim},
    {"BOOST", kNutBoost},        {"FSD", kNutForcedShutdown}, {"ALARM", kNutAlarm},
};

// The tokens that are UPS alarms of their own: the status byte each sets and
// its level (1 degraded, 2 failed), and the alert text the source gives it.
struct AlarmToken {
  uint32_t flag;
  int byte;
  uint8_t level;
  const char* token;
  const char* text;
};
constexpr AlarmToken kAlarmTokens[] = {
    {kNutReplaceBattery, 5, 1, "RB", "the battery needs replacing"},
    {kNutOverload, 6, 2, "OVER", "the UPS output is overloaded"},
    {kNutBypass, 7, 1, "BYPASS", "the UPS is on bypass"},
    {kNutOff, 8, 2, "OFF", "the UPS output is off"},
    {kNutCalibrating, 9, 1, "CAL", "the UPS is calibrating its battery"},
    {kNutAlarm, 11, 1, "ALARM", "the UPS reports an alarm"},
};

// The service's "unlimited" would read as half an hour: a longer runtime
// stops just below it.
constexpr int32_t kMaxBatteryMinutes = kBatteryMinutesUnlimited - 1;
constexpr int64_t kMinWindowSeconds = 10;
constexpr int kWindowPolls = 2;
constexpr int32_t kSecondsPerMinute = 60;

bool Active = false;
NutEndpoint Endpoint;
NutClient Client;
NutVariableList Latest;     // the last whole LIST VAR
NutVariableList Applied;    // the reading the state was last made from (the views read it)
bool HaveReading = false;
uint64_t ReadingSerial = 0;
uint64_t AppliedSerial = 0;
uint32_t AppliedFlags = 0;
char Peer[kNutUpsNameStore + kNutHostStore + 16] = {};

int64_t NowMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int64_t NowSeconds() { return NowMicros() / 1000000; }

int64_t WindowSeconds() {
  const int64_t polls = static_cast<int64_t>(DaemonSettings.nut_poll_seconds) * kWindowPolls;
  return polls > kMinWindowSeconds ? polls : kMinWindowSeconds;
}

void Connected() {
  NoteNutUpsListed(DaemonSettings.nut_host, DaemonSettings.nut_port, DaemonSettings.nut_ups);
}

void NoReadings(const char* text);

// A status of none of these is no status (upsd's WAIT before the driver's
// first data, or none at all): the reading is not an answer.
constexpr uint32_t kStatusOfPower = kNutOnLine | kNutOnBattery | kNutBypass | kNutOff | kNutForcedShutdown;

void Variables(const NutVariableList& list) {
  const char* status = FindNutVariable(list, "ups.status");
  if ((ParseNutStatus(status != nullptr ? status : "") & kStatusOfPower) == 0) {
    NoReadings("the UPS has no status yet (ups.status WAIT or none)");
    return;
  }
  Latest = list;
  HaveReading = true;
  ++ReadingSerial;
  NoteServiceAnswer();
  NoteNutReading(Peer);
}

void DescribeProblem(NutProblem problem, NutError error, int detail, char* text, std::size_t size) {
  switch (problem) {
    case NutProblem::Refused:
      std::snprintf(text, size, "no connection: %s", std::strerror(detail));
      return;
    case NutProblem::Dropped: std::snprintf(text, size, "the connection was lost"); return;
    case NutProblem::Silent: std::snprintf(text, size, "no whole answer within %lld s", static_cast<long long>(WindowSeconds())); return;
    case NutProblem::Overlong: std::snprintf(text, size, "a reply line over %zu bytes", kNutLineMax); return;
    case NutProblem::Garbage:
      std::snprintf(text, size, "a reply that breaks NUT's protocol: %s",
                    NutListFaultText(static_cast<NutListFault>(detail)));
      return;
    case NutProblem::NoSuchUps: std::snprintf(text, size, "upsd does not list the UPS"); return;
    case NutProblem::ServerError: std::snprintf(text, size, "upsd answers ERR %s", NutErrorName(error)); return;
  }
  std::snprintf(text, size, "unknown");
}

// Whatever went wrong, the source has no current data: contact is lost now.
void NoReadings(const char* text) {
  NoteServiceUnreachable();
  NoteNutNoReadings(Peer, text, NowSeconds());
}

void Problem(NutProblem problem, NutError error, int detail) {
  char text[160];
  DescribeProblem(problem, error, detail, text, sizeof text);
  NoReadings(text);
}

// The variables the daemon reads: the UPS's own, its battery, input and
// output (an ePDU's outlet.*, driver.* and the like are read and dropped, so
// a device with many of them still fits the reading's bounds).
constexpr std::string_view kKeptPrefixes[] = {"ups.", "battery.", "input.", "output."};
constexpr std::string_view kKeptNames[] = {"device.mfr", "device.model"};

bool KeepVariable(std::string_view name) {
  for (const std::string_view prefix : kKeptPrefixes)
    if (name.substr(0, prefix.size()) == prefix) return true;
  for (const std::string_view kept : kKeptNames)
    if (name == kept) return true;
  return false;
}

int SourceDescriptor() { return NutClientDescriptor(Client); }
short SourceEvents() { return NutClientEvents(Client); }
int64_t ServiceSource(short revents) { return ServiceNutClient(&Client, NowMicros(), revents); }

bool NumberOf(const char* text, double* value) {
  if (text == nullptr) return false;
  const std::string_view s(text);
  const char* end = s.data() + s.size();
  const std::from_chars_result r = std::from_chars(s.data(), end, *value);
  return r.ec == std::errc() && r.ptr == end && std::isfinite(*value);
}

void ApplyBattery() {
  BatteryDataStore().fill(0);
  double seconds = 0;
  if (NumberOf(FindNutVariable(Applied, "battery.runtime"), &seconds) && seconds >= 0) {
    double minutes = seconds / kSecondsPerMinute;
    if (minutes > kMaxBatteryMinutes) minutes = kMaxBatteryMinutes;
    const int32_t hundredths = static_cast<int32_t>(minutes * kBatteryValuePerMinute);
    BatteryDataStore()[kBatteryValidAt] = 1;
    std::memcpy(BatteryDataStore().data() + kBatteryValueAt, &hundredths, sizeof hundredths);
  }
  UpsStateStore().EstimatedBatteryLife = BatteryLifeFromData(BatteryDataStore().data());
}

void ApplyDelay() {
  if (DaemonSettings.nut_shutdown_delay != kNutDelayFromUps) {
    UpsStateStore().AutoShutdownDelay = DaemonSettings.nut_shutdown_delay;
    return;
  }
  double seconds = 0;
  int32_t minutes = 0;
  if (NumberOf(FindNutVariable(Applied, "ups.delay.shutdown"), &seconds) && seconds > 0)
    minutes = seconds >= kNutMaxDelayMinutes * kSecondsPerMinute
                  ? kNutMaxDelayMinutes
                  : static_cast<int32_t>(std::ceil(seconds / kSecondsPerMinute));
  UpsStateStore().AutoShutdownDelay = minutes;
}

void TakeName() {
  // The name store is the UPS service's (23 characters): a longer name is cut.
  const std::size_t n = strnlen(DaemonSettings.nut_ups, sizeof UpsState.UpsName - 1);
  std::memcpy(UpsStateStore().UpsName, DaemonSettings.nut_ups, n);
  UpsStateStore().UpsName[n] = '\0';
  UpsStateStore().UpsNameKnown = 1;
}

void ApplyReading() {
  Applied = Latest;
  const char* status = FindNutVariable(Applied, "ups.status");
  uint32_t flags = ParseNutStatus(status != nullptr ? status : "");
  // A low battery holds until the power returns: the analysis reads a power
  // byte going back to 0 as the power's return, and an LB that flickers at
  // its threshold must not cancel the countdown while still on battery.
  if ((flags & kNutOnBattery) && (AppliedFlags & kNutOnBattery) && (AppliedFlags & kNutLowBattery))
    flags |= kNutLowBattery;
  NutStatusToVector(flags, StatusVectorStore().data(), kStatusVectorSize);
  StatusVectorTakenStore() = true;
  ApplyBattery();
  ApplyDelay();
  AppliedFlags = flags;
}

bool ContactHolds() { return HaveReading && !ServiceContactLost(ContactClock()); }

// The analysis's alarm text hook: the token's own words, or ups.alarm.
void AlarmText(int byte, uint8_t level) {
  for (const AlarmToken& a : kAlarmTokens) {
    if (a.byte != byte) continue;
    const char* alarm = a.flag == kNutAlarm ? FindNutVariable(Applied, "ups.alarm") : nullptr;
    const char* what = alarm != nullptr && alarm[0] != '\0' ? alarm : a.text;
    std::snprintf(UpsStateStore().AlarmText, sizeof UpsStateStore().AlarmText, "%s: UPS %s: %s%s (%s)",
                  UpsState.AlertMachineName, DaemonSettings.nut_ups, level != 0 ? "" : "no longer: ",
                  what, a.token);
    return;
  }
}

}  // namespace

uint32_t ParseNutStatus(std::string_view status) {
  uint32_t flags = 0;
  while (!status.empty()) {
    const std::size_t blank = status.find(' ');
    const std::string_view word = status.substr(0, blank);
    for (const StatusToken& t : kStatusTokens)
      if (word == t.word) flags |= t.flag;
    if (blank == std::string_view::npos) break;
    status.remove_prefix(blank + 1);
  }
  return flags;
}

void NutStatusToVector(uint32_t flags, uint8_t* vector, int size) {
  std::memset(vector, 0, static_cast<std::size_t>(size));
  if (flags & kNutOnBattery) vector[kStatusOnBatteryByte] = 1;
  // The UPS's own low battery on battery: its last minute, as the service's
  // byte says it. On line a low battery is only the battery status.
  if ((flags & kNutOnBattery) && (flags & kNutLowBattery)) vector[kStatusLowBatteryByte] = kStatusLastMinute;
  // A forced shutdown: the UPS shuts down, the last minute starts at once.
  if (flags & kNutForcedShutdown) vector[kStatusShutdownByte] = 1;
  for (const AlarmToken& a : kAlarmTokens)
    if ((flags & a.flag) && a.byte < size) vector[a.byte] = a.level;
}

bool PrepareNutSource(char* reason, std::size_t reasonSize) {
  std::snprintf(Peer, sizeof Peer, "%s@%s:%u", DaemonSettings.nut_ups, DaemonSettings.nut_host,
                static_cast<unsigned>(DaemonSettings.nut_port));
  return ResolveNutEndpoint(DaemonSettings.nut_host, DaemonSettings.nut_port, &Endpoint, reason,
                            reasonSize);
}

void StartNutSource() {
  const int64_t window = WindowSeconds();
  StartNutClient(&Client, Endpoint, DaemonSettings.nut_ups,
                 static_cast<int64_t>(DaemonSettings.nut_poll_seconds) * 1000000, window * 1000000,
                 NutClientSink{Connected, Variables, Problem, KeepVariable});
  SetContactWindow(window, Peer);
  TakeName();
  AnalysisAlarmText = AlarmText;
  Active = true;
  SetWaitSourceHooks(WaitSourceHooks{SourceDescriptor, SourceEvents, ServiceSource});
}

bool NutSourceActive() { return Active; }

void PollNutSource() {
  CheckServiceContact();
  if (ReadingSerial == AppliedSerial) return;
  AppliedSerial = ReadingSerial;
  ApplyReading();
}

// The analysis sets the condition from the byte that changed last: one
// alarm ending says normal while another still holds. The tokens that hold
// keep it at least at their level.
void HoldConditionToTokens() {
  int32_t level = kConditionNormal;
  if (AppliedFlags & kNutOnBattery) level = kConditionDegraded;
  for (const AlarmToken& a : kAlarmTokens)
    if (AppliedFlags & a.flag) {
      const int32_t c = a.level >= 2 ? kConditionFailed : kConditionDegraded;
      if (c > level) level = c;
    }
  if (AppliedFlags & kNutForcedShutdown) level = kConditionFailed;
  // Contact holds again: 1 (set when it was lost) gives way to the reading.
  if (level > UpsState.MibCondition || UpsState.MibCondition == kConditionLost)
    UpsStateStore().MibCondition = level;
}

void SettleNutCondition() {
  // Lost contact is condition 1 whatever the last reading said.
  if (ServiceContactLost(ContactClock())) UpsStateStore().MibCondition = kConditionLost;
  else HoldConditionToTokens();
}

uint32_t NutStatusNow() { return Active && ContactHolds() ? AppliedFlags : 0; }

const char* NutVariableNow(std::string_view name) {
  return Active && HaveReading ? FindNutVariable(Applied, name) : nullptr;
}

bool NutNumberNow(std::string_view name, double* value) {
  return Active && ContactHolds() && NumberOf(FindNutVariable(Applied, name), value);
}

const char* NutUpsName() { return Active ? DaemonSettings.nut_ups : ""; }

void ResetNutSource() {
  StopNutClient(&Client);
  SetWaitSourceHooks(WaitSourceHooks{});
  Active = HaveReading = false;
  ReadingSerial = AppliedSerial = 0;
  AppliedFlags = 0;
  AnalysisAlarmText = nullptr;
  Latest = NutVariableList{};
  Applied = NutVariableList{};
  ResetNutEvents();
}

void TakeNutReadingForTest(const NutTestVariable* variables, int count) {
  static NutVariableList list;
  list = NutVariableList{};
  for (int i = 0; i < count && i < kNutMaxVariables; ++i) {
    NutVariable& v = list.items[static_cast<std::size_t>(i)];
    std::snprintf(v.name.data(), v.name.size(), "%s", variables[i].name);
    std::snprintf(v.value.data(), v.value.size(), "%s", variables[i].value);
    list.count = i + 1;
  }
  Active = true;
  AnalysisAlarmText = AlarmText;
  Variables(list);
}
