// What both sessions with the host agent (SMUX, AgentX) share beneath their
// transports: the pace of reconnection after the master turned a session
// away, and the registrations of the views, with the line a refused view
// gets in the event log.
#pragma once
#include <cstdint>

// The pause before the next attempt after the master turned a session away
// during its open: the first, then twice the one before, up to the last. A
// session that was granted and then lost is made again at once.
inline constexpr int kSessionFirstRetrySeconds = 1;
inline constexpr int kSessionMaxRetrySeconds = 60;
int NextSessionRetryDelay(int delay);

// The registrations of one session: vxlUps (view 0) first, the other views
// once it is granted; the master answers them in order.
struct ViewRegistrations {
  int asked = 0;          // views whose registration went out
  int answered = 0;       // of them, answered
  uint32_t refused = 0;   // bit per view another agent holds
};
// The answer to the oldest registration awaited: the view it was for. A
// refusal of a later view is remembered and logged (vxlUps's is the
// session's to act on: it ends the session).
int TakeViewAnswer(ViewRegistrations& r, bool refused);
// Whether the hang-up deregisters the view: asked for and not refused.
bool ViewToDeregister(const ViewRegistrations& r, int view);
