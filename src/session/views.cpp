// The reconnection pace and the views' registrations of a session.
#include "session/views.h"

#include <algorithm>

#include "agent/agent.h"
#include "platform/event_log.h"

int NextSessionRetryDelay(int delay) {
  return delay == 0 ? kSessionFirstRetrySeconds : std::min(2 * delay, kSessionMaxRetrySeconds);
}

int TakeViewAnswer(ViewRegistrations& r, bool refused) {
  const int view = r.answered++;
  if (refused && view > 0 && view < AgentViewCount() && view < 32) {
    r.refused |= 1u << view;
    // Another agent holds it: vxlUps is served on, that view is not.
    LogEvent(LOG_WARNING, "host agent refused the registration of %s: another agent holds it; "
             "that view is not served in this session", AgentViewName(view));
  }
  return view;
}

bool ViewToDeregister(const ViewRegistrations& r, int view) {
  return view < r.asked && view < AgentViewCount() && (view >= 32 || (r.refused & (1u << view)) == 0);
}
