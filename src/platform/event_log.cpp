// The event log: formatting, masking and the level filter before syslog(3).
#include "platform/event_log.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

void (*EventLogSink)(int priority, const char* line) = nullptr;

namespace {

constexpr std::size_t kLineStore = 1024;
constexpr std::size_t kMaxSecrets = 8;
// Shorter secrets are not masked: masking every "a" of a line would make the
// log unreadable and a one-letter community is no secret anyway.
constexpr std::size_t kShortestSecret = 3;
constexpr const char* kMask = "****";

bool Opened = false;
int Level = LOG_INFO;
std::array<const char*, kMaxSecrets> Secrets{};

struct LevelName {
  std::string_view name;
  int priority;
};
constexpr LevelName kLevelNames[] = {
    {"emerg", LOG_EMERG},     {"alert", LOG_ALERT},  {"crit", LOG_CRIT},
    {"err", LOG_ERR},         {"error", LOG_ERR},    {"warning", LOG_WARNING},
    {"warn", LOG_WARNING},    {"notice", LOG_NOTICE}, {"info", LOG_INFO},
    {"debug", LOG_DEBUG},
};

// The secret that begins at `at`, or none (its length then 0).
std::size_t SecretAt(const char* at) {
  std::size_t longest = 0;
  for (const char* secret : Secrets) {
    if (secret == nullptr) continue;
    const std::size_t length = strnlen(secret, kLineStore);
    if (length < kShortestSecret || length <= longest) continue;
    if (std::strncmp(at, secret, length) == 0) longest = length;
  }
  return longest;
}

}  // namespace

void OpenEventLog() {
  openlog(kLogIdent, LOG_PID, LOG_DAEMON);
  Opened = true;
}

void ReopenEventLog() {
  if (!Opened) return;
  closelog();
  openlog(kLogIdent, LOG_PID, LOG_DAEMON);
}

void SetEventLogLevel(int priority) { Level = priority; }
int EventLogLevel() { return Level; }

bool ParseLogLevel(std::string_view name, int* priority) {
  for (const LevelName& level : kLevelNames) {
    if (level.name == name) {
      *priority = level.priority;
      return true;
    }
  }
  return false;
}

void AddLogSecret(const char* text) {
  if (text == nullptr) return;
  for (const char*& slot : Secrets) {
    if (slot == text) return;
    if (slot == nullptr) {
      slot = text;
      return;
    }
  }
}

void CleanLogLine(const char* in, char* out, std::size_t outSize) {
  if (outSize == 0) return;
  std::size_t n = 0;
  const std::size_t maskLength = std::strlen(kMask);
  while (*in != '\0' && n + 1 < outSize) {
    const std::size_t secret = SecretAt(in);
    if (secret > 0) {
      for (std::size_t i = 0; i < maskLength && n + 1 < outSize; ++i) out[n++] = kMask[i];
      in += secret;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(*in++);
    out[n++] = (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
  }
  out[n] = '\0';
}

void LogEvent(int priority, const char* format, ...) {
  if (!Opened && EventLogSink == nullptr) return;
  if (LOG_PRI(priority) > Level) return;
  char raw[kLineStore];
  va_list args;
  va_start(args, format);
  std::vsnprintf(raw, sizeof raw, format, args);
  va_end(args);
  char line[kLineStore];
  CleanLogLine(raw, line, sizeof line);
  if (EventLogSink != nullptr) {
    EventLogSink(LOG_PRI(priority), line);
    return;
  }
  syslog(LOG_PRI(priority), "%s", line);
}
