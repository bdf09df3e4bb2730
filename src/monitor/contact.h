// Contact with the UPS service, judged from the poll schedule: it is lost
// when no request has had an answer for the time of two status-vector
// requests at the current pace (at least kMinContactWindowSeconds). Every
// view of "contact lost" uses ServiceContactLost.
#pragma once
#include <cstdint>

inline constexpr int64_t kMinContactWindowSeconds = 30;

// The time of two status-vector requests at the current pace, in seconds.
int64_t ContactWindowSeconds();
// The watch begins (end of start-up): the last answer counts as now. It also
// installs NoteServiceAnswer as the link's answer action.
void StartContactWatch();
// An answer to one of our requests came (any status from the service).
void NoteServiceAnswer();
// The source reports that it cannot be reached, or that it has no data
// (a NUT upsd: refused, DATA-STALE, DRIVER-NOT-CONNECTED): contact counts as
// lost at once, until the next answer.
void NoteServiceUnreachable();
// A source with its own pace (NUT): the window is this many seconds instead
// of the UPS service's rule; 0 puts the rule back. `peer` names the source
// in the log's lines (nullptr: the UPS service at HostAddress).
void SetContactWindow(int64_t seconds, const char* peer);
// The one definition: true when the watch runs and no answer came for a
// window, or the source said it cannot be reached since its last answer.
bool ServiceContactLost(int64_t nowSeconds);
// At each poll cycle: notes where contact was lost and regained, with the
// log's lines and the event command runs for both.
void CheckServiceContact();
// The clock the watch reads (monotonic seconds; tests replace it).
extern int64_t (*ContactClock)();

void ResetContactWatch();  // tests
