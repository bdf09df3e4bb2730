// The status file read and shown: report, JSON, Prometheus text exposition.
#include "status_report.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kKnownFormat = 1;
constexpr std::size_t kMaxFileBytes = 64 * 1024;  // the daemon writes about 1 KiB
constexpr int kStaleCycles = 3;
// Below these the poll cycle's own waits (a retried logon, the UPS service's
// not-ready answers) would count as stale.
constexpr int64_t kMinStaleSeconds = 15;
constexpr int64_t kMinStaleStartingSeconds = 60;
constexpr mode_t kWriteByOthers = S_IWGRP | S_IWOTH;

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

bool Believable(const struct stat& st) {
  return TrustedOwner(st.st_uid) && (st.st_mode & kWriteByOthers) == 0;
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool ProcessRuns(long pid) {
  if (pid <= 0) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Text of the whole file, or false with the reason.
bool ReadWhole(const std::string& path, std::string* text, StatusReading* r) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    r->state = errno == ENOENT ? FileState::Missing : FileState::Unreadable;
    r->reason = r->state == FileState::Missing
                    ? "no status file " + path +
                          ": zelagent is not running, or runs with status_file = none "
                          "(zelstatus --raw reads the status segment)"
                    : "cannot open the status file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  struct stat dirStat{};
  const bool statted = fstat(fd, &st) == 0;
  if (!statted || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxFileBytes)) {
    close(fd);
    r->state = FileState::Unreadable;
    r->reason = "the status file " + path + " is not a regular file of at most 64 KiB";
    return false;
  }
  const std::string dir = DirectoryOf(path);
  // A directory others may write only when it is sticky (as /tmp): then
  // nobody but the owner can replace the file.
  const bool dirBelievable = stat(dir.c_str(), &dirStat) == 0 && TrustedOwner(dirStat.st_uid) &&
                             ((dirStat.st_mode & kWriteByOthers) == 0 || (dirStat.st_mode & S_ISVTX) != 0);
  if (!Believable(st) || !dirBelievable) {
    close(fd);
    r->state = FileState::NotBelieved;
    r->reason = "the status file " + path + " (uid " + std::to_string(st.st_uid) +
                ", mode " + std::to_string((st.st_mode >> 6) & 7) +
                std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) +
                ") or its directory could be written by others: its values are not believed";
    return false;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r->state = FileState::Unreadable;
      r->reason = "cannot read the status file " + path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    text->append(buffer, static_cast<std::size_t>(n));
    if (text->size() > kMaxFileBytes) break;
  }
  close(fd);
  return true;
}

std::string Local(int64_t when) {
  const time_t t = static_cast<time_t>(when);
  struct tm parts{};
  char text[64];
  if (localtime_r(&t, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &parts) == 0)
    return std::to_string(when);
  return text;
}

std::string Ago(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[64];
  if (seconds < 120) std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(seconds));
  else if (seconds < 7200) std::snprintf(text, sizeof text, "%lld min", static_cast<long long>(seconds / 60));
  else if (seconds < 172800) std::snprintf(text, sizeof text, "%lld h", static_cast<long long>(seconds / 3600));
  else std::snprintf(text, sizeof text, "%lld days", static_cast<long long>(seconds / 86400));
  return text;
}

const char* StateWord(FileState state) {
  switch (state) {
    case FileState::Current: return "current";
    case FileState::Stale: return "stale";
    case FileState::DaemonGone: return "daemon-gone";
    case FileState::Missing: return "missing";
    case FileState::Unreadable: return "unreadable";
    case FileState::NotBelieved: return "not-believed";
  }
  return "unknown";
}

bool HaveValues(const StatusReading& r) {
  return r.state == FileState::Current || r.state == FileState::Stale ||
         r.state == FileState::DaemonGone;
}

// "12 minutes", "unknown", "off", "none" as the file says.
std::string WithUnit(const StatusReading& r, const char* key, const char* unit,
                     const char* oneUnit = nullptr) {
  double value = 0;
  if (!r.Number(key, &value)) return r.Has(key) ? r.Get(key) : "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%g %s", value, value == 1 && oneUnit != nullptr ? oneUnit : unit);
  return text;
}

std::string TimeAndAge(const StatusReading& r, const char* key) {
  double when = 0;
  if (!r.Number(key, &when)) return r.Has(key) ? r.Get(key) : "unknown";
  const auto seconds = static_cast<int64_t>(when);
  return Local(seconds) + " (" + Ago(r.now - seconds) + " ago)";
}

const char* ConditionMeaning(const std::string& value) {
  if (value == "1") return "contact with the UPS service lost";
  if (value == "2") return "normal";
  if (value == "3") return "degraded";
  if (value == "4") return "failed";
  return "unknown";
}

const char* LineMeaning(const std::string& value) {
  if (value == "2") return "normal";
  if (value == "4") return "power failure";
  return "unknown";
}

void JsonString(std::FILE* out, const std::string& text) {
  std::fputc('"', out);
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') std::fprintf(out, "\\%c", c);
    else if (c < 0x20) std::fprintf(out, "\\u%04x", c);
    else std::fputc(c, out);
  }
  std::fputc('"', out);
}

// The value of a key as JSON: a number, null for the file's words of
// "nothing", a list for the alarms, else a string.
void JsonValue(std::FILE* out, const StatusReading& r, const std::string& key,
               const std::string& value) {
  static const char* const kTexts[] = {"ups_name", "alarm_text", "daemon_version"};
  for (const char* text : kTexts)
    if (key == text) return JsonString(out, value);
  if (key == "alarms") {
    std::fputc('[', out);
    bool first = true;
    std::size_t start = 0;
    while (value != "none" && start < value.size()) {
      std::size_t end = value.find(' ', start);
      if (end == std::string::npos) end = value.size();
      if (end > start) {
        if (!first) std::fputc(',', out);
        JsonString(out, value.substr(start, end - start));
        first = false;
      }
      start = end + 1;
    }
    std::fputc(']', out);
    return;
  }
  double number = 0;
  if (r.Number(key, &number)) {
    std::fprintf(out, "%.15g", number);  // never the file's own spelling (hex, "+1")
    return;
  }
  if (value == "unknown" || value == "none" || value == "off") {
    std::fputs("null", out);
    return;
  }
  JsonString(out, value);
}

std::string LabelValue(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\', out += c;
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

void Metric(std::FILE* out, const char* name, const char* help) {
  std::fprintf(out, "# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
}

}  // namespace

bool StatusReading::Has(const std::string& key) const {
  for (const auto& entry : entries)
    if (entry.first == key) return true;
  return false;
}

std::string StatusReading::Get(const std::string& key) const {
  for (const auto& entry : entries)
    if (entry.first == key) return entry.second;
  return {};
}

bool StatusReading::Number(const std::string& key, double* out) const {
  const std::string text = Get(key);
  if (text.empty()) return false;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(value)) return false;
  *out = value;
  return true;
}

StatusReading ReadStatusFile(const char* path, int64_t now) {
  StatusReading r;
  r.path = path;
  r.now = now;
  std::string text;
  if (!ReadWhole(r.path, &text, &r)) return r;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const std::size_t space = line.find(' ');
    r.entries.emplace_back(line.substr(0, space),
                           space == std::string::npos ? std::string() : line.substr(space + 1));
  }
  double format = 0, written = 0, cycle = 0, pid = 0;
  if (!r.Number("format", &format) || static_cast<int>(format) != kKnownFormat ||
      !r.Number("written", &written)) {
    r.state = FileState::Unreadable;
    r.reason = "the status file " + r.path + " is not of the format this zelstatus reads (" +
               std::to_string(kKnownFormat) + ")";
    r.entries.clear();
    return r;
  }
  r.age = now - static_cast<int64_t>(written);
  r.Number("poll_cycle_seconds", &cycle);
  const bool starting = r.Get("phase") == "starting";
  const int64_t floor = starting ? kMinStaleStartingSeconds : kMinStaleSeconds;
  r.staleAfter = std::max(floor, static_cast<int64_t>(std::ceil(kStaleCycles * cycle)));
  r.Number("daemon_pid", &pid);
  if (!ProcessRuns(static_cast<long>(pid))) {
    r.state = FileState::DaemonGone;
    r.reason = "the daemon that wrote " + r.path + " (pid " + r.Get("daemon_pid") +
               ") is no longer running: these are its last values, written " + Ago(r.age) + " ago";
  } else if (r.age > r.staleAfter) {
    r.state = FileState::Stale;
    r.reason = "the status file " + r.path + " was written " + Ago(r.age) +
               " ago, more than three poll cycles (" + std::to_string(r.staleAfter) +
               " s): the daemon is stuck or its clock moved";
  } else {
    r.state = FileState::Current;
  }
  return r;
}

void PrintReport(std::FILE* out, const StatusReading& r) {
  if (!HaveValues(r)) return;
  const auto row = [out](const char* label, const std::string& value) {
    std::fprintf(out, "%-15s: %s\n", label, value.c_str());
  };
  row("status file", r.path + ", written " + Local(r.now - r.age) + " (" + Ago(r.age) + " ago, " +
                         StateWord(r.state) + ")");
  row("daemon", "pid " + r.Get("daemon_pid") + ", version " + r.Get("daemon_version") +
                    ", started " + TimeAndAge(r, "daemon_started"));
  row("phase", r.Get("phase") == "starting"
                   ? "starting (logon to the UPS service, start-up fetch)"
                   : r.Get("phase"));
  row("condition", r.Get("condition") + " (" + ConditionMeaning(r.Get("condition")) + ")");
  row("line", r.Get("line") + " (" + LineMeaning(r.Get("line")) + ")");
  row("UPS name", r.Get("ups_name"));
  row("battery", WithUnit(r, "battery_minutes", "minutes", "minute"));
  row("battery charge", WithUnit(r, "battery_charge_percent", "percent"));
  row("shutdown delay", WithUnit(r, "shutdown_delay_minutes", "minutes", "minute"));
  row("countdown", r.Get("countdown_minutes") == "none"
                       ? std::string("none")
                       : WithUnit(r, "countdown_minutes", "minutes left", "minute left"));
  row("alarm text", r.Get("alarm_text"));
  row("alarms", r.Get("alarms_present") + (r.Get("alarms") == "none" ? "" : ": " + r.Get("alarms")));
  const std::string contact = r.Get("service_contact");
  const std::string contactWords = contact == "none-yet" ? "no contact yet (logging on)"
                                   : contact == "lost"   ? "contact LOST"
                                                         : "contact " + contact;
  row("UPS service", contactWords + ", last answer " + TimeAndAge(r, "service_last_answer"));
  row("host agent", r.Get("session_protocol") + " session " + r.Get("session_state") + " since " +
                        TimeAndAge(r, "session_since"));
  double tick = 0, count = 0, cycle = 0;
  r.Number("poll_tick_us", &tick);
  r.Number("poll_count", &count);
  r.Number("poll_cycle_seconds", &cycle);
  char pace[128];
  std::snprintf(pace, sizeof pace, "a poll cycle every %g s (%g ticks of %g s)", cycle, count,
                tick / 1e6);
  row("poll pace", pace);
}

void PrintJson(std::FILE* out, const StatusReading& r) {
  std::fputs("{\"status_file\":", out);
  JsonString(out, r.path);
  std::fprintf(out, ",\"state\":\"%s\"", StateWord(r.state));
  if (r.state != FileState::Current) {
    std::fputs(",\"reason\":", out);
    JsonString(out, r.reason);
  }
  if (HaveValues(r)) {
    std::fprintf(out, ",\"age_seconds\":%lld,\"stale_after_seconds\":%lld",
                 static_cast<long long>(r.age), static_cast<long long>(r.staleAfter));
    for (const auto& [key, value] : r.entries) {
      std::fputc(',', out);
      JsonString(out, key);
      std::fputc(':', out);
      JsonValue(out, r, key, value);
    }
  }
  std::fputs("}\n", out);
}

void PrintPrometheus(std::FILE* out, const StatusReading& r) {
  Metric(out, "zelagent_status_current",
         "1 when the status file was written by the running daemon within three poll cycles");
  std::fprintf(out, "zelagent_status_current %d\n", r.state == FileState::Current ? 1 : 0);
  if (!HaveValues(r)) return;
  double value = 0;
  Metric(out, "zelagent_last_update_seconds", "When the daemon last wrote its status, seconds since 1970");
  std::fprintf(out, "zelagent_last_update_seconds %lld\n", static_cast<long long>(r.now - r.age));
  // Prometheus counts time in seconds: the file's minutes are given as such.
  const struct {
    const char* key;
    const char* name;
    const char* help;
    double scale;
  } kNumbers[] = {
      {"condition", "zelagent_condition",
       "vxlUpsMibCondition: 1 contact with the UPS service lost, 2 normal, 3 degraded, 4 failed", 1},
      {"line", "zelagent_line_status", "vxlUpsLineStatus: 2 normal, 4 power failure", 1},
      {"battery_minutes", "zelagent_battery_remaining_seconds",
       "Estimated battery life in seconds, whole minutes as the UPS service gives it (absent when unknown)", 60},
      {"battery_charge_percent", "zelagent_battery_charge_percent",
       "Battery charge in percent (absent when unknown)", 1},
      {"shutdown_delay_minutes", "zelagent_shutdown_delay_seconds",
       "The UPS's automatic shutdown delay in seconds (absent when off)", 60},
      {"countdown_minutes", "zelagent_countdown_remaining_seconds",
       "Time left of the shutdown countdown as its last step announced it, in seconds (present only while it runs)", 60},
      {"alarms_present", "zelagent_alarms_present", "Rows of the standard UPS-MIB alarm table", 1},
      {"service_last_answer", "zelagent_service_last_answer_seconds",
       "When the UPS service last answered, seconds since 1970", 1},
      {"poll_cycle_seconds", "zelagent_poll_cycle_seconds", "Length of one poll cycle in seconds", 1},
      {"daemon_started", "zelagent_start_time_seconds", "When the daemon started, seconds since 1970", 1},
  };
  for (const auto& number : kNumbers) {
    if (!r.Number(number.key, &value)) continue;
    Metric(out, number.name, number.help);
    std::fprintf(out, "%s %.10g\n", number.name, value * number.scale);
  }
  if (r.Number("line", &value)) {
    Metric(out, "zelagent_on_battery", "1 while the UPS reports a power failure");
    std::fprintf(out, "zelagent_on_battery %d\n", value == 4 ? 1 : 0);
  }
  Metric(out, "zelagent_contact_lost", "1 while contact with the UPS service is lost");
  std::fprintf(out, "zelagent_contact_lost %d\n", r.Get("service_contact") == "lost" ? 1 : 0);
  Metric(out, "zelagent_alarm", "1 for each standard UPS-MIB alarm present, by its descriptor");
  const std::string alarms = r.Get("alarms");
  for (std::size_t start = 0; alarms != "none" && start < alarms.size();) {
    std::size_t end = alarms.find(' ', start);
    if (end == std::string::npos) end = alarms.size();
    if (end > start)
      std::fprintf(out, "zelagent_alarm{alarm=\"%s\"} 1\n",
                   LabelValue(alarms.substr(start, end - start)).c_str());
    start = end + 1;
  }
  const std::string protocol = LabelValue(r.Get("session_protocol"));
  Metric(out, "zelagent_session_up", "1 while the session with the host agent (smux or agentx) is up");
  std::fprintf(out, "zelagent_session_up{protocol=\"%s\"} %d\n", protocol.c_str(),
               r.Get("session_state") == "up" ? 1 : 0);
  if (r.Number("session_since", &value)) {
    Metric(out, "zelagent_session_change_seconds",
           "When the session with the host agent last went up or down, seconds since 1970");
    std::fprintf(out, "zelagent_session_change_seconds{protocol=\"%s\"} %.10g\n", protocol.c_str(), value);
  }
  Metric(out, "zelagent_info", "The daemon's version, the UPS name and the daemon's phase");
  std::fprintf(out, "zelagent_info{version=\"%s\",ups_name=\"%s\",phase=\"%s\"} 1\n",
               LabelValue(r.Get("daemon_version")).c_str(), LabelValue(r.Get("ups_name")).c_str(),
               LabelValue(r.Get("phase")).c_str());
}
