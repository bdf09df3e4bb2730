// The helpers' events in the log.
#include "hostagent/helper_events.h"

#include <cstdio>
#include <cstring>

#include "hostagent/community.h"
#include "platform/event_log.h"
#include "platform/rate_limit.h"
#include "platform/settings.h"

namespace {

RepeatLimit ScriptFailures;  // the get scripts are run again every poll cycle until they succeed

const char* BaseName(const char* path) {
  if (path == nullptr) return "(none)";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// `text` is written for the first failure of a run; later ones are summed up.
void NoteFailure(int priority, const char* text, const char* name) {
  const RepeatNote note = NoteRepeat(ScriptFailures, MonotonicSeconds());
  if (note.verdict == RepeatVerdict::First)
    LogEvent(priority, "%s", text);
  else if (note.verdict == RepeatVerdict::Summary)
    LogEvent(LOG_WARNING, "helper scripts still failing: %u failed runs in %lld s (last: %s)",
             note.total, static_cast<long long>(note.lasting), name);
}

}  // namespace

void NoteNoWriteCommunity() {
  if (DaemonSettings.fallback_community[0] != '\0')
    LogEvent(LOG_NOTICE,
             "no WRITE community for this host in /etc/netmgt/snmpd.comm: using the "
             "fallback_community of the settings file");
  else
    LogEvent(LOG_WARNING,
             "no WRITE community for this host in /etc/netmgt/snmpd.comm and no fallback_community "
             "in the settings file: sysName and the host condition are never read, so no UPS "
             "change is reported and no trap is sent");
}

void NoteScriptEnd(const char* scriptPath, int result, bool killed, int64_t limitMilliseconds) {
  const char* name = BaseName(scriptPath);
  char text[256];
  if (killed)
    std::snprintf(text, sizeof text, "helper script %s still running after %lld s: killed with its process group",
                  name, static_cast<long long>(limitMilliseconds / 1000));
  else if (result == -1)
    std::snprintf(text, sizeof text, "helper script %s cannot be started", name);
  else if (result > 128)
    std::snprintf(text, sizeof text, "helper script %s ended by signal %d", name, result - 128);
  else if (result != 0)
    std::snprintf(text, sizeof text, "helper script %s failed: exit status %d", name, result);
  else
    return;
  NoteFailure(killed || result == -1 ? LOG_ERR : LOG_WARNING, text, name);
}

void NoteAnswerFileFailed(const char* answerPath) {
  char text[256];
  std::snprintf(text, sizeof text, "answer file %s of a helper script cannot be read or holds no value",
                BaseName(answerPath));
  NoteFailure(LOG_WARNING, text, BaseName(answerPath));
}

void NoteAgentValuesRead() {
  RepeatNote last{};
  if (EndRepeat(ScriptFailures, &last))
    LogEvent(LOG_NOTICE, "helper script values read after %u failed runs", last.total);
  else
    LogEvent(LOG_INFO, "helper script values read: sysName and the host condition");
}

void ResetHelperEvents() { ScriptFailures = RepeatLimit{}; }
