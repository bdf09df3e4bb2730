// The session's events in the log.
#include "session/session_events.h"

#include <cstdint>
#include <cstdio>

#include "platform/event_log.h"
#include "platform/rate_limit.h"
#include "session/driver.h"

namespace {

RepeatLimit Unreachable;  // connection attempts that fail while no session is up
RepeatLimit TurnedAway;   // sessions the master turned away during the open
RepeatLimit Drops;        // granted sessions lost

bool EverUp = false;
bool LossReported = false;  // the last loss had a line of its own: its return gets one too
int64_t LostAt = 0;

int64_t Now() { return static_cast<int64_t>(SessionClock()); }

const char* Name() {
  return SessionDriver.transport != nullptr ? SessionDriver.transport->name : "";
}

struct Text {
  char text[256];
};

Text Address() {
  Text t{};  // an AgentX socket path or host (kAgentxMaxHost) and port fits with room
  if (SessionDriver.transport != nullptr)
    SessionDriver.transport->address_text(t.text, sizeof t.text);
  return t;
}

// The transport and its address in an up / lost / back line, with what
// else the line tells in the same brackets: " at ADDRESS (NAME, EXTRA)";
// the plain lines keep only " (EXTRA)".
struct WhereText {
  char text[sizeof(Text) + 96];
};

WhereText Where(const char* extra = nullptr) {
  WhereText t{};
  const bool plain = SessionDriver.transport == nullptr || SessionDriver.transport->plain_session_lines;
  if (plain) {
    if (extra != nullptr) std::snprintf(t.text, sizeof t.text, " (%s)", extra);
  } else {
    std::snprintf(t.text, sizeof t.text, " at %s (%s%s%s)", Address().text, Name(),
                  extra != nullptr ? ", " : "", extra != nullptr ? extra : "");
  }
  return t;
}

}  // namespace

void NoteSessionConnectFailed() {
  const RepeatNote note = NoteRepeat(Unreachable, Now());
  if (note.verdict == RepeatVerdict::First)
    LogEvent(LOG_WARNING, "host agent not reachable at %s (%s); trying again", Address().text, Name());
  else if (note.verdict == RepeatVerdict::Summary)
    LogEvent(LOG_WARNING, "host agent still not reachable at %s (%s): %u attempts in %lld s",
             Address().text, Name(), note.total, static_cast<long long>(note.lasting));
}

void NoteSessionUp() {
  RepeatNote last{};
  const bool wasUnreachable = EndRepeat(Unreachable, &last);
  EndRepeat(TurnedAway);
  if (!EverUp) {
    EverUp = true;
    if (wasUnreachable) {
      char extra[48];
      std::snprintf(extra, sizeof extra, "after %u failed attempts", last.total);
      LogEvent(LOG_NOTICE, "session with the host agent up%s", Where(extra).text);
    } else {
      LogEvent(LOG_INFO, "session with the host agent up%s", Where().text);
    }
    return;
  }
  // A loss or a failed connection that had a line of its own gets its end.
  if (LossReported || wasUnreachable)
    LogEvent(LOG_NOTICE, "session with the host agent back%s after %lld s", Where().text,
             static_cast<long long>(Now() - LostAt));
  LossReported = false;
}

void NoteSessionLost() {
  const int64_t now = Now();
  LostAt = now;
  const RepeatNote note = NoteRepeat(Drops, now);
  LossReported = note.verdict == RepeatVerdict::First;
  if (note.verdict == RepeatVerdict::First)
    LogEvent(LOG_WARNING, "session with the host agent lost%s; connecting again", Where().text);
  else if (note.verdict == RepeatVerdict::Summary)
    LogEvent(LOG_WARNING, "session with the host agent lost again%s: %u times in the last minute",
             Where().text, note.count);
}

void NoteSessionTurnedAway(int retrySeconds) {
  const RepeatNote note = NoteRepeat(TurnedAway, Now());
  const char* text = SessionDriver.transport != nullptr ? SessionDriver.transport->turned_away_text : "";
  if (note.verdict == RepeatVerdict::First)
    LogEvent(LOG_ERR, "%s; trying again in %d s", text, retrySeconds);
  else if (note.verdict == RepeatVerdict::Summary)
    LogEvent(LOG_ERR, "host agent still turns the %s session at %s away during the open: %u times in %lld s",
             Name(), Address().text, note.total, static_cast<long long>(note.lasting));
}

void NoteSessionRefused() {
  LogEvent(LOG_ERR,
           "host agent refused the registration of the vxlUps subtree: not tried again; "
           "SNMP requests for it are not answered until the daemon is restarted");
}

void NoteSessionServed() {
  // A minute without a drop ends a run of them; the next one gets its own lines.
  // (every serve passes here: the clock only while a run of drops is open)
  if (!Drops.active || SessionDriver.phase != SessionPhase::Open) return;
  const int64_t now = Now();
  if (now - Drops.lastSeen >= kRepeatWindowSeconds) {
    const uint32_t total = Drops.total;
    RepeatIdle(Drops, now);
    if (total > 1) {
      char extra[48];
      std::snprintf(extra, sizeof extra, "%u losses in a row", total);
      LogEvent(LOG_NOTICE, "session with the host agent steady again%s", Where(extra).text);
    }
  }
}

void ResetSessionEvents() {
  Unreachable = TurnedAway = Drops = RepeatLimit{};
  EverUp = LossReported = false;
  LostAt = 0;
}
