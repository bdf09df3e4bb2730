// Contact with the UPS service: the one place that decides whether the
// daemon still hears from it. Every source of answers feeds it with
// NoteServiceAnswer (the link's answer action, the logon); every reader of
// "contact lost" asks ServiceContactLost, and every reader of the condition
// the daemon tells (vxlUpsMibCondition, the status segment) asks
// ToldCondition.
//
// The rule: the watch runs from the launch. Before the first answer contact
// is lost once kMinContactWindowSeconds have passed without one; afterwards
// when no request has had an answer for the time of two status-vector
// requests at the current pace (at least kMinContactWindowSeconds).
#pragma once
#include <cstdint>

inline constexpr int64_t kMinContactWindowSeconds = 30;

// The time of two status-vector requests at the current pace, in seconds.
int64_t ContactWindowSeconds();
// The watch begins (at the launch, before the logon): the silence counts
// from now. It also installs NoteServiceAnswer as the link's answer action.
void StartContactWatch();
// The service answered one of our requests (any status) or accepted a logon.
void NoteServiceAnswer();
// True once the service has answered anything since the watch began.
bool ServiceEverAnswered();
// The source reports that it cannot be reached, or that it has no data
// (a NUT upsd: refused, DATA-STALE, DRIVER-NOT-CONNECTED): contact counts as
// lost at once, until the next answer.
void NoteServiceUnreachable();
// A source with its own pace (NUT): the window is this many seconds instead
// of the UPS service's rule; 0 puts the rule back. `peer` names the source
// in the log's lines (nullptr: the UPS service at HostAddress).
void SetContactWindow(int64_t seconds, const char* peer);
// The one definition: true when the watch runs and the silence has lasted
// the window that applies (see above), or the source said it cannot be
// reached since its last answer.
bool ServiceContactLost(int64_t nowSeconds);
// Whether the watch runs (from the launch on), and when the last answer
// came (ContactClock seconds; the watch's start before any).
bool ContactWatchRunning();
int64_t LastServiceAnswer();
// The condition the daemon tells: kConditionLost while contact is lost,
// otherwise what the analysis says (UpsState.MibCondition).
int32_t ToldCondition();
// Notes where contact was lost and regained, with the log's lines and the
// event command runs for both (each poll cycle, and between logon attempts).
void CheckServiceContact();
// The clock the watch reads (monotonic seconds; tests replace it).
extern int64_t (*ContactClock)();

void ResetContactWatch();  // tests
