// Contact with the UPS service, judged from the poll schedule: it is lost
// when no request has had an answer for the time of two status-vector
// requests at the current pace (at least kMinContactWindowSeconds). Every
// view of "contact lost" uses ServiceContactLost.
#pragma once
#include <cstdint>

inline constexpr int64_t kMinContactWindowSeconds = 30;

// The time of two status-vector requests at the current pace, in seconds.
int64_t ContactWindowSeconds();
// The watch begins (end of start-up): the last answer counts as now.
void StartContactWatch();
// An answer to one of our requests came (any status from the service).
void NoteServiceAnswer();
// The status of a scheduled request as the poller takes it: a final one that
// is neither a time-out nor a failed send is an answer of the service.
void NoteRequestStatus(int status);
// The one definition: true when the watch runs and no answer came for a window.
bool ServiceContactLost(int64_t nowSeconds);
// At each poll cycle: the log lines and event command runs for lost and regained contact.
void CheckServiceContact();

void ResetContactWatch();  // tests
