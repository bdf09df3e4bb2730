// The operator's event log: one plain line per event to the system log
// (/dev/log, in the datagram format syslog(3) writes), facility daemon,
// ident "zelagent", with the pid. Nothing is written before OpenEventLog
// (the unit tests never open it). No line ever carries a secret: texts
// registered with AddLogSecret are masked wherever they occur.
//
// Logging never waits: a line the log's reader does not take at once is
// queued (up to kEventLogQueue lines) and sent at a later line or wait;
// one that finds the queue full is dropped and counted, and the count goes
// to the log (warning) once the queue has drained.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <syslog.h>

inline constexpr const char* kLogIdent = "zelagent";
inline constexpr std::size_t kEventLogQueue = 64;

void OpenEventLog();
// After the detach has closed every descriptor the log's socket is gone with
// them: forget it (never close it: its number may be another's now) so the
// next line opens a new one.
void ReopenEventLog();
// Sends what is queued, as far as the reader takes it; cheap when nothing
// is (every wait calls it).
void FlushEventLog();
// Tests: the log's socket path (default /dev/log), and closing the log with
// its queue and count forgotten.
void SetEventLogSocketPath(const char* path);
void CloseEventLog();
// Lines queued, lines dropped since the last count was logged (tests).
std::size_t EventLogQueued();
uint64_t EventLogDropped();

// One datagram as glibc's syslog(3) writes it:
// "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT" (local time, C month names);
// its length (cut to outSize - 1).
std::size_t FormatSyslogDatagram(int facilityAndPriority, std::time_t when, int pid,
                                 const char* line, char* out, std::size_t outSize);

// Lines less severe than `priority` are not written (default info).
void SetEventLogLevel(int priority);
int EventLogLevel();
// "emerg" ... "debug" (syslog's names, "warn" and "error" too); false for others.
bool ParseLogLevel(std::string_view name, int* priority);

// `text` points at a store whose current content is masked in every line
// (the store is read at each line, so a later change is followed).
void AddLogSecret(const char* text);

void LogEvent(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Where lines go instead of syslog (tests); null: syslog.
extern void (*EventLogSink)(int priority, const char* line);

// The line as it would be written: control characters made blanks, secrets
// masked (exposed for tests).
void CleanLogLine(const char* in, char* out, std::size_t outSize);
