// The operator's event command: a program of the site's own (set with
// `event_command` in the settings file) run for the UPS events, with the
// event's name, the minutes left and the alert text as its arguments and in
// its environment. It runs like the helper scripts (own process group,
// default signals, killed after the time limit) but never holds the loop:
// the waits watch it and start the next one. One runs at a time; events that
// come meanwhile wait in a bounded queue, in order.
#pragma once
#include <cstddef>
#include <cstdint>

enum class UpsEvent : uint8_t {
  PowerFailure,
  Countdown,
  LastMinute,
  PowerReturned,
  ContactLost,
  ContactRegained,
  ShutdownDue,
};

inline constexpr int kEventQueueSize = 16;
inline constexpr int kEventCommandTimeLimitSeconds = 60;
inline constexpr std::size_t kEventTextStore = 384;

// "power-failure", "countdown", "last-minute", "power-returned",
// "contact-lost", "contact-regained", "shutdown-due".
const char* UpsEventName(UpsEvent event);

// The program to run (an absolute path; empty: none). Installs the watch in
// the waits.
void SetEventCommand(const char* path);
bool EventCommandSet();

// Queues a run for the event (minutes -1: none); starts it at once when none
// is running. A full queue drops the event, and says so in the log.
void QueueEventCommand(UpsEvent event, int minutes, const char* alertText);

// Reaps a finished run, kills one past its time limit, starts the next.
// Never waits. Result: microseconds until it wants to be called again
// (-1: no run in progress).
int64_t ServiceEventCommand();
// The descriptor that becomes readable when the running command ends (-1: none).
int EventCommandDescriptor();

// Tests: the time limit in milliseconds.
void SetEventCommandTimeLimit(int64_t milliseconds);

// Why the event command at path cannot run (missing, not a regular file, not
// executable), as "PATH: why" in out; false when it looks runnable. Checked
// at start-up and by the check mode: the daemon runs on without its hook.
bool EventCommandProblem(const char* path, char* out, std::size_t outSize);
