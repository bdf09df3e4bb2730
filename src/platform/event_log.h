// The operator's event log: one plain line per event to syslog(3), facility
// daemon, ident "zelagent", with the pid. Nothing is written before
// OpenEventLog (the unit tests never open it). No line ever carries a
// secret: texts registered with AddLogSecret are masked wherever they occur.
#pragma once
#include <cstddef>
#include <string_view>
#include <syslog.h>

inline constexpr const char* kLogIdent = "zelagent";

void OpenEventLog();
// After the detach has closed every descriptor the log's socket is gone with
// them: forget it so the next line opens a new one.
void ReopenEventLog();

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
