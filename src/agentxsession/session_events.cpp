// The AgentX session's events in the log.
#include "agentxsession/session_events.h"

#include <cstdint>
#include <cstdio>

#include "agentxsession/session.h"
#include "platform/event_log.h"
#include "platform/rate_limit.h"

namespace {

// Unreachable and TurnedAway end as soon as a session comes up. Drops does not: a session that
// keeps dropping comes up again between two drops, so ending the run there would make each drop
// count as a first one and log its own line.
RepeatLimit Unreachable;  // connection attempts that fail while no session is up
RepeatLimit TurnedAway;   // sessions the master refused during the open
RepeatLimit Drops;        // granted sessions lost

int64_t Now() { return static_cast<int64_t>(AgentxClock()); }

struct Where {
  // The 16 bytes beyond the host hold "tcp:" (4), the colon (1), a port of up to 5 digits and the
  // final null, 11 in all. A socket path too long for the array is cut by snprintf.
  char text[kAgentxMaxHost + 16];
};

// Returned by value, so the text lives until the end of the statement that calls it. That is long
// enough for a LogEvent argument, but the pointer must not be kept.
Where AddressText() {
  Where w{};
  const AgentxAddress& a = AgentxSession.address;
  if (a.tcp)
    std::snprintf(w.text, sizeof w.text, "tcp:%s:%u", a.host, a.port);
  else
    std::snprintf(w.text, sizeof w.text, "%s", a.path);
  return w;
}

}  // namespace

void NoteAgentxConnectFailed() {
  const RepeatNote note = NoteRepeat(Unreachable, Now());
  if (note.verdict == RepeatVerdict::First)
    LogEvent(LOG_WARNING, "host agent not reachable at %s (AgentX); trying again",
             AddressText().text);
  else if (note.verdict == RepeatVerdict::Summary)
    LogEvent(LOG_WARNING, "host agent still not reachable at %s (AgentX): %u attempts in %lld s",
             AddressText().text, note.total, static_cast<long long>(note.lasting));
}

void NoteAgentxSessionUp() {
  RepeatNote last{};
  // The run's totals are copied to `last` as it ends; `last.total` is read only when a run was
  // active.
  const bool wasUnreachable = EndRepeat(Unreachable, &last);
  EndRepeat(TurnedAway);
  if (wasUnreachable)
    LogEvent(LOG_NOTICE, "session with the host agent up at %s (AgentX, after %u failed attempts)",
             AddressText().text, last.total);
  else
    LogEvent(LOG_INFO, "session with the host agent up at %s (AgentX)", AddressText().text);
  // A minute without a drop ends a run of them.
  if (Drops.active && Now() - Drops.lastSeen >= kRepeatWindowSeconds) RepeatIdle(Drops, Now());
}

void NoteAgentxSessionLost(bool granted, int retrySeconds) {
  if (granted) {
    // A granted session's loss counts in Drops alone and leaves retrySeconds unused, since
    // LoseSession sets a delay only for a refused open. A verdict other than First or Summary logs
    // nothing.
    const RepeatNote note = NoteRepeat(Drops, Now());
    if (note.verdict == RepeatVerdict::First)
      LogEvent(LOG_WARNING, "session with the host agent lost (AgentX); connecting again");
    else if (note.verdict == RepeatVerdict::Summary)
      LogEvent(LOG_WARNING,
               "session with the host agent lost again (AgentX): %u times in the last minute",
               note.count);
    return;
  }
  const RepeatNote note = NoteRepeat(TurnedAway, Now());
  if (note.verdict == RepeatVerdict::First)
    LogEvent(LOG_ERR,
             "host agent turned the AgentX session away during the open; trying again in %d s",
             retrySeconds);
  else if (note.verdict == RepeatVerdict::Summary)
    LogEvent(LOG_ERR, "host agent still turns the AgentX session away: %u times in %lld s",
             note.total, static_cast<long long>(note.lasting));
}

void ResetAgentxSessionEvents() { Unreachable = TurnedAway = Drops = RepeatLimit{}; }
