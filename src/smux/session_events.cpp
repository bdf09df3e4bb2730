// The session's events in the log.
#include "smux/session_events.h"

#include "platform/event_log.h"
#include "platform/rate_limit.h"
#include "smux/session.h"

namespace {

bool Up = false;            // registered and not lost since
bool EverUp = false;
bool OpenSeen = false;      // the last look saw an open, not yet registered session
bool LossReported = false;  // the last loss had a line of its own: its return gets one too
bool AttemptMade = false;   // a connection was tried since the last look
int64_t LostAt = 0;
RepeatLimit Unreachable;    // connection attempts that fail while no session is up
RepeatLimit Rejected;       // sessions the agent closed during the open
RepeatLimit Drops;          // live sessions lost

bool SessionLive() { return SmuxDescriptor != -1 && SmuxState == kSmuxOpen; }

void NoteLoss(int64_t now) {
  Up = false;
  LostAt = now;
  const RepeatNote note = NoteRepeat(Drops, now);
  LossReported = note.verdict == RepeatVerdict::First;
  if (note.verdict == RepeatVerdict::First)
    LogEvent(LOG_WARNING, "session with the host agent lost; connecting again");
  else if (note.verdict == RepeatVerdict::Summary)
    LogEvent(LOG_WARNING, "session with the host agent lost again: %u times in the last minute",
             note.count);
}

void NoteFailedConnection(int64_t now) {
  const RepeatNote note = NoteRepeat(Unreachable, now);
  if (note.verdict == RepeatVerdict::First)
    LogEvent(LOG_WARNING, "host agent not reachable at 127.0.0.1 port %d (SMUX); trying again",
             smux_port());
  else if (note.verdict == RepeatVerdict::Summary)
    LogEvent(LOG_WARNING, "host agent still not reachable: %u attempts in %lld s", note.total,
             static_cast<long long>(note.lasting));
}

void NoteRejected(int64_t now) {
  const RepeatNote note = NoteRepeat(Rejected, now);
  if (note.verdict == RepeatVerdict::First)
    LogEvent(LOG_ERR,
             "host agent closed the session during the open: check the password and identity "
             "in /etc/netmgt/snmpd.peers against snmpd's smuxpeer line");
  else if (note.verdict == RepeatVerdict::Summary)
    LogEvent(LOG_ERR, "host agent still closes the session during the open: %u times in %lld s",
             note.total, static_cast<long long>(note.lasting));
}

}  // namespace

void NoteConnectAttempt() { AttemptMade = true; }

void NoteSessionUp() {
  const int64_t now = MonotonicSeconds();
  Up = true;
  AttemptMade = false;
  OpenSeen = false;
  RepeatNote last{};
  const bool wasUnreachable = EndRepeat(Unreachable, &last);
  EndRepeat(Rejected);
  if (!EverUp) {
    EverUp = true;
    if (wasUnreachable)
      LogEvent(LOG_NOTICE, "session with the host agent up (after %u failed attempts)", last.total);
    else
      LogEvent(LOG_INFO, "session with the host agent up");
    return;
  }
  // A loss or a failed connection that had a line of its own gets its end.
  if (LossReported || wasUnreachable)
    LogEvent(LOG_NOTICE, "session with the host agent back after %lld s",
             static_cast<long long>(now - LostAt));
  LossReported = false;
}

void NoteSessionRefused() {
  Up = false;
  OpenSeen = false;
  LogEvent(LOG_ERR,
           "host agent refused the registration of the vxlUps subtree: not tried again; "
           "SNMP requests for it are not answered until the daemon is restarted");
}

void NoteSessionState() {
  if (SmuxRefused) return;
  const int64_t now = MonotonicSeconds();
  const bool live = SessionLive();
  if (Up) {
    if (!live) NoteLoss(now);
  } else if (SmuxDescriptor == -1) {
    // Only a connection tried counts: a serve inside a back-off tries none.
    if (OpenSeen)
      NoteRejected(now);
    else if (AttemptMade)
      NoteFailedConnection(now);
    AttemptMade = false;
  }
  OpenSeen = !Up && live;
  // A minute without a drop ends a run of them; the next one gets its own lines.
  if (Up && Drops.active && now - Drops.lastSeen >= kRepeatWindowSeconds) {
    const uint32_t total = Drops.total;
    RepeatIdle(Drops, now);
    if (total > 1)
      LogEvent(LOG_NOTICE, "session with the host agent steady again (%u losses in a row)", total);
  }
}

void ResetSessionEvents() {
  Up = EverUp = OpenSeen = LossReported = AttemptMade = false;
  LostAt = 0;
  Unreachable = Rejected = Drops = RepeatLimit{};
}
