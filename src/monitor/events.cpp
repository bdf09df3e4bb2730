// The monitoring's events in the log and for the event command.
#include "monitor/events.h"

#include <cstdio>

#include "platform/event_command.h"
#include "platform/event_log.h"
#include "platform/paths.h"
#include "platform/rate_limit.h"
#include "monitor/ups_state.h"
#include "upslink/tables.h"

namespace {

int64_t NotReadySince = 0;
bool NotReadyLogged = false;
RepeatLimit NotReadyRuns;  // a service that is not ready at every poll
RepeatLimit AlertFileFailures;  // tried again every poll cycle

const char* UpsName() { return UpsState.UpsName[0] != '\0' ? UpsState.UpsName : "(unnamed)"; }

}  // namespace

void NotePowerFailure() {
  LogEvent(LOG_CRIT, "power failure on UPS \"%s\": battery %d min, shutdown countdown %d min",
           UpsName(), UpsState.EstimatedBatteryLife, UpsState.ShutdownMinutes);
  QueueEventCommand(UpsEvent::PowerFailure, UpsState.ShutdownMinutes, "");
}

void NoteCountdownStep() {
  LogEvent(LOG_WARNING, "shutdown countdown: %d min left: %s", UpsState.ShutdownMinutes,
           UpsState.AlarmText);
  QueueEventCommand(UpsEvent::Countdown, UpsState.ShutdownMinutes, UpsState.AlarmText);
}

void NoteLastMinute() {
  LogEvent(LOG_ALERT, "last minute before shutdown: %s", UpsState.AlarmText);
  QueueEventCommand(UpsEvent::LastMinute, 1, UpsState.AlarmText);
}

void NoteShutdownDue() {
  LogEvent(LOG_ALERT, "shutdown due: the last minute is over and UPS \"%s\" is still on battery: %s",
           UpsName(), UpsState.AlarmText);
  QueueEventCommand(UpsEvent::ShutdownDue, 0, UpsState.AlarmText);
}

void NotePowerReturned(bool countdownRan) {
  if (countdownRan)
    LogEvent(LOG_NOTICE, "power returned on UPS \"%s\": shutdown countdown cancelled with %d min left: %s",
             UpsName(), UpsState.ShutdownMinutes, UpsState.AlarmText);
  else
    LogEvent(LOG_NOTICE, "power returned on UPS \"%s\": %s", UpsName(), UpsState.AlarmText);
  QueueEventCommand(UpsEvent::PowerReturned, -1, UpsState.AlarmText);
}

void NoteShutdownAlarm(int byte) {
  LogEvent(LOG_CRIT, "shutdown alarm from UPS \"%s\" (status byte %d): one-minute countdown",
           UpsName(), byte);
}

void NoteUpsAlarm(int byte, uint8_t level) {
  const int priority = level >= 2 ? LOG_ERR : level == 1 ? LOG_WARNING : LOG_NOTICE;
  LogEvent(priority, "UPS \"%s\" status byte %d now %u: %s", UpsName(), byte,
           static_cast<unsigned>(level), UpsState.AlarmText);
}

void NoteNotReady() {
  const int64_t now = MonotonicSeconds();
  NotReadySince = now;
  RepeatIdle(NotReadyRuns, now);  // a quiet minute: the next run gets its own lines
  const RepeatNote note = NoteRepeat(NotReadyRuns, now);
  NotReadyLogged = note.verdict == RepeatVerdict::First;
  if (NotReadyLogged)
    LogEvent(LOG_NOTICE, "UPS service not ready: asking again every 2 s");
  else if (note.verdict == RepeatVerdict::Summary)
    LogEvent(LOG_NOTICE, "UPS service not ready again: %u times in the last minute", note.count);
}

void NoteNotReadyEnd() {
  if (NotReadyLogged)
    LogEvent(LOG_NOTICE, "UPS service ready again after %lld s",
             static_cast<long long>(MonotonicSeconds() - NotReadySince));
  NotReadyLogged = false;
}

void NoteAlertFile(bool loaded, bool before) {
  if (loaded) {
    EndRepeat(AlertFileFailures);
    LogEvent(LOG_INFO, "alert texts %s from %s", before ? "reloaded" : "loaded", AlertCfgPath);
    return;
  }
  const RepeatNote note = NoteRepeat(AlertFileFailures, MonotonicSeconds());
  if (note.verdict == RepeatVerdict::First)
    LogEvent(LOG_WARNING, "alert file %s cannot be read: %s", AlertCfgPath,
             before ? "the texts read before stay in use" : "alarm texts stay empty");
}

void NoteStartupFetchDone() {
  char delay[32] = "none";
  if (UpsState.AutoShutdownDelay >= 0)
    std::snprintf(delay, sizeof delay, "%d min", UpsState.AutoShutdownDelay);
  char battery[32] = "unknown";
  if (UpsState.EstimatedBatteryLife >= 0)
    std::snprintf(battery, sizeof battery, "%d min", UpsState.EstimatedBatteryLife);
  LogEvent(LOG_INFO,
           "start-up fetch done: UPS \"%s\", battery %s, automatic shutdown delay %s, %d modules",
           UpsState.UpsName, battery, delay, ModuleCount);
}
