// The status file: formatted into a fixed store and replaced by a rename,
// so a reader finds either the old text or the new one, never a mix.
#include "core/status_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/ups_mib.h"
#include "core/session_choice.h"
#include "monitor/analysis.h"
#include "monitor/contact.h"
#include "monitor/nut_source.h"
#include "monitor/ups_state.h"
#include "platform/event_log.h"
#include "platform/pace.h"
#include "platform/rate_limit.h"
#include "platform/version.h"
#include "platform/wait.h"

namespace {

constexpr std::size_t kPathStore = 256;
constexpr const char* kTempSuffix = ".tmp";
constexpr mode_t kFileMode = 0644;  // any local user may read it: it holds no secret
constexpr mode_t kDirMode = 0755;
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
constexpr double kFullCharge = 100;  // percent

struct StatusFileState {
  char path[kPathStore] = {};
  char temp[kPathStore + 8] = {};
  DaemonPhase phase = DaemonPhase::Starting;
  int64_t started = 0;           // calendar seconds
  bool sessionUp = false;        // as last written
  SessionProtocol protocol = SessionProtocol::Smux;
  int64_t sessionSince = 0;      // calendar seconds of the last change (or the start)
  bool contactLost = false;      // as last written
  RepeatLimit failures;          // the log's lines while writing fails
};
StatusFileState File;
char Text[kStatusFileStore];

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Appends to the store; the text stays cut at its end when it would not fit.
struct Writer {
  std::span<char> out;
  std::size_t used = 0;
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (used >= out.size()) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out.data() + used, out.size() - used, format, args);
    va_end(args);
    if (n > 0) used += static_cast<std::size_t>(n) < out.size() - used ? n : out.size() - used - 1;
  }
  // A text value: control characters become spaces, so every value stays on its line.
  void TextLine(const char* key, const char* value, std::size_t limit) {
    Line("%s ", key);
    for (std::size_t i = 0; i < limit && value[i] != '\0' && used + 1 < out.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(value[i]);
      out[used++] = c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
    }
    Line("\n");
  }
};

const char* ConditionText(int32_t condition) {
  switch (condition) {
    case kConditionLost: return "contact-lost";
    case kConditionNormal: return "normal";
    case kConditionDegraded: return "degraded";
    case kConditionFailed: return "failed";
    default: return "unknown";
  }
}

const char* LineText(int32_t line) {
  switch (line) {
    case kLineNormal: return "normal";
    case kLinePowerFailure: return "power-failure";
    default: return "unknown";
  }
}

// The RFC 1628 descriptor of each alarm the daemon raises.
const char* AlarmName(UpsAlarm alarm) {
  switch (alarm) {
    case UpsAlarm::OnBattery: return "upsAlarmOnBattery";
    case UpsAlarm::LowBattery: return "upsAlarmLowBattery";
    case UpsAlarm::GeneralFault: return "upsAlarmGeneralFault";
    case UpsAlarm::CommunicationsLost: return "upsAlarmCommunicationsLost";
    case UpsAlarm::ShutdownPending: return "upsAlarmShutdownPending";
    case UpsAlarm::ShutdownImminent: return "upsAlarmShutdownImminent";
    case UpsAlarm::BatteryBad: return "upsAlarmBatteryBad";
    case UpsAlarm::OutputOverload: return "upsAlarmOutputOverload";
    case UpsAlarm::OnBypass: return "upsAlarmOnBypass";
    case UpsAlarm::UpsOutputOff: return "upsAlarmUpsOutputOff";
    case UpsAlarm::TestInProgress: return "upsAlarmTestInProgress";
  }
  return "upsAlarmUnknown";
}

bool ContactLostNow() { return ServiceContactLost(ContactClock()); }

const char* ContactText(bool lost) {
  if (lost) return "lost";
  return ServiceEverAnswered() ? "ok" : "none-yet";
}

void ReportWriteFailure(const char* step) {
  const int error = errno;
  const RepeatNote note = NoteRepeat(File.failures, Now());
  if (note.verdict == RepeatVerdict::First)
    LogEvent(LOG_WARNING, "status file %s cannot be written (%s): %s", File.path, step,
             std::strerror(error));
  else if (note.verdict == RepeatVerdict::Summary)
    LogEvent(LOG_WARNING, "status file %s still cannot be written: %s", File.path,
             std::strerror(error));
}

// Temporary file beside it, flushed to the disk, then renamed over it. The
// temporary name is made afresh (O_EXCL) and never followed as a link.
bool ReplaceFile(const char* text, std::size_t length) {
  int fd = open(File.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0 && errno == EEXIST) {  // left by a daemon that ended while writing
    unlink(File.temp);
    fd = open(File.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  }
  if (fd < 0) {
    ReportWriteFailure("create");
    return false;
  }
  // The umask must not take the others' read bit.
  bool ok = fchmod(fd, kFileMode) == 0;
  std::size_t done = 0;
  while (ok && done < length) {
    const ssize_t n = write(fd, text + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  if (!ok) ReportWriteFailure("write");
  else if (fsync(fd) != 0) ok = false, ReportWriteFailure("sync");
  if (close(fd) != 0 && ok) ok = false, ReportWriteFailure("close");
  if (ok && rename(File.temp, File.path) != 0) ok = false, ReportWriteFailure("rename");
  if (!ok) {
    unlink(File.temp);
    return false;
  }
  if (EndRepeat(File.failures))
    LogEvent(LOG_NOTICE, "status file %s written again", File.path);
  return true;
}

// The directory must be one that only root or the daemon's user can change:
// otherwise another user could swap the file under the readers.
bool UsableDirectory(const char* path) {
  char dir[kPathStore];
  std::snprintf(dir, sizeof dir, "%s", path);
  char* slash = std::strrchr(dir, '/');
  if (slash == nullptr) return false;
  if (slash == dir) slash[1] = '\0';
  else *slash = '\0';
  if (mkdir(dir, kDirMode) != 0 && errno != EEXIST) {
    LogEvent(LOG_ERR, "status file directory %s cannot be made: %s; no status file is written", dir,
             std::strerror(errno));
    return false;
  }
  struct stat st{};
  if (lstat(dir, &st) != 0) {
    LogEvent(LOG_ERR, "status file directory %s: %s; no status file is written", dir,
             std::strerror(errno));
    return false;
  }
  const bool owned = st.st_uid == 0 || st.st_uid == geteuid();
  if (!S_ISDIR(st.st_mode) || !owned || (st.st_mode & kOthersWrite) != 0) {
    LogEvent(LOG_ERR,
             "status file directory %s is not a directory of root or of this user that only its "
             "owner can write; no status file is written",
             dir);
    return false;
  }
  return true;
}

}  // namespace

std::size_t FormatStatus(DaemonPhase phase, int64_t now, std::span<char> out) {
  if (out.empty()) return 0;
  Writer w{out};
  w.Line("format %d\n", kStatusFileFormat);
  w.Line("written %lld\n", static_cast<long long>(now));
  w.Line("daemon_pid %d\n", static_cast<int>(getpid()));
  w.Line("daemon_started %lld\n", static_cast<long long>(File.started));
  w.Line("daemon_version %s\n", ZEL_VERSION);
  w.Line("phase %s\n", phase == DaemonPhase::Running ? "running" : "starting");
  const int64_t tick = TickWaitLength(0, PollTick);
  w.Line("poll_tick_us %lld\n", static_cast<long long>(tick));
  w.Line("poll_count %d\n", PollCount);
  w.Line("poll_cycle_seconds %.3f\n", static_cast<double>(tick) * PollCount / 1e6);
  w.Line("condition %d\n", ToldCondition());
  w.Line("condition_text %s\n", ConditionText(ToldCondition()));
  w.Line("line %d\n", UpsState.LineStatus);
  w.Line("line_text %s\n", LineText(UpsState.LineStatus));
  w.TextLine("ups_name", UpsState.UpsName, sizeof UpsState.UpsName);
  if (UpsState.EstimatedBatteryLife >= 0)
    w.Line("battery_minutes %d\n", UpsState.EstimatedBatteryLife);
  else
    w.Line("battery_minutes unknown\n");
  // The UPS management service gives no charge; NUT's upsd may.
  if (double charge = 0; NutSourceActive() && NutNumberNow("battery.charge", &charge) &&
                         charge >= 0 && charge <= kFullCharge)
    w.Line("battery_charge_percent %.0f\n", charge);
  else
    w.Line("battery_charge_percent unknown\n");
  if (UpsState.AutoShutdownDelay >= 0)
    w.Line("shutdown_delay_minutes %d\n", UpsState.AutoShutdownDelay);
  else
    w.Line("shutdown_delay_minutes off\n");
  if (const int32_t minutes = CountdownMinutesAnnounced(); minutes > 0)
    w.Line("countdown_minutes %d\n", minutes);
  else
    w.Line("countdown_minutes none\n");
  w.TextLine("alarm_text", UpsState.AlarmText, sizeof UpsState.AlarmText);
  w.Line("alarms_present %d\n", StandardAlarms.count);
  w.Line("alarms");
  if (StandardAlarms.count == 0) w.Line(" none");
  for (int i = 0; i < StandardAlarms.count; ++i)
    w.Line(" %s", AlarmName(StandardAlarms.rows[static_cast<std::size_t>(i)].alarm));
  w.Line("\n");
  const bool lost = ContactLostNow();
  w.Line("service_contact %s\n", ContactText(lost));
  if (ServiceEverAnswered())
    w.Line("service_last_answer %lld\n",
           static_cast<long long>(now - (ContactClock() - LastServiceAnswer())));
  else
    w.Line("service_last_answer none\n");
  w.Line("session_protocol %s\n", SessionInUse() == SessionProtocol::Agentx ? "agentx" : "smux");
  w.Line("session_state %s\n", SessionUp() ? "up" : "down");
  w.Line("session_since %lld\n", static_cast<long long>(File.sessionSince));
  return w.used;
}

bool OpenStatusFile(const char* path) {
  File = StatusFileState{};
  File.started = File.sessionSince = Now();
  File.sessionUp = SessionUp();
  File.protocol = SessionInUse();
  if (path == nullptr || path[0] == '\0') return false;
  if (std::strlen(path) >= sizeof File.path) return false;
  if (!UsableDirectory(path)) return false;
  std::snprintf(File.path, sizeof File.path, "%s", path);
  std::snprintf(File.temp, sizeof File.temp, "%s%s", path, kTempSuffix);
  WriteStatusFile(DaemonPhase::Starting);
  return true;
}

// The session as it is now; its time of change kept. true when it changed.
static bool TrackSession() {
  const bool up = SessionUp();
  const SessionProtocol protocol = SessionInUse();
  if (up == File.sessionUp && protocol == File.protocol) return false;
  File.sessionUp = up;
  File.protocol = protocol;
  File.sessionSince = Now();
  return true;
}

void WriteStatusFile(DaemonPhase phase) {
  if (File.path[0] == '\0') return;
  TrackSession();
  File.phase = phase;
  File.contactLost = ContactLostNow();
  const std::size_t length = FormatStatus(phase, Now(), Text);
  ReplaceFile(Text, length);
}

void NoteStatusChange() {
  if (File.path[0] == '\0') return;
  if (TrackSession() || ContactLostNow() != File.contactLost) WriteStatusFile(File.phase);
}

const char* StatusFilePath() { return File.path; }

void ResetStatusFile() { File = StatusFileState{}; }
