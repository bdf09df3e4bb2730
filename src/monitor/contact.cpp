// The contact watch over the UPS service.
#include "monitor/contact.h"

#include <time.h>

#include "monitor/poller.h"
#include "platform/pace.h"
#include "platform/wait.h"
#include "upslink/requests.h"

namespace {

int64_t MonotonicClock() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec);
}

bool Watching = false;
int64_t LastAnswer = 0;
bool Lost = false;
int64_t SilentSince = 0;  // the last answer before contact was lost

// A scheduled request takes two poll cycles (posted, then finished), and the
// status vector comes once a round of the schedule.
constexpr int kCyclesPerRequest = 2;
constexpr int kStatusVectorRequests = 2;

}  // namespace

int64_t (*ContactClock)() = MonotonicClock;

int64_t ContactWindowSeconds() {
  const int64_t cycleMicros = TickWaitLength(0, PollTick) * (PollCount > 0 ? PollCount : 1);
  const int64_t window =
      cycleMicros * kCyclesPerRequest * kPollEntries * kStatusVectorRequests / 1000000;
  return window > kMinContactWindowSeconds ? window : kMinContactWindowSeconds;
}

void StartContactWatch() {
  SetServiceAnswerAction(NoteServiceAnswer);
  Watching = true;
  LastAnswer = ContactClock();
}

void NoteServiceAnswer() { LastAnswer = ContactClock(); }

bool ServiceContactLost(int64_t nowSeconds) {
  return Watching && nowSeconds - LastAnswer >= ContactWindowSeconds();
}

void CheckServiceContact() {
  if (!Watching) return;
  if (ServiceContactLost(ContactClock())) {
    if (!Lost) SilentSince = LastAnswer;
    Lost = true;
    return;
  }
  Lost = false;
}

void ResetContactWatch() {
  Watching = Lost = false;
  LastAnswer = SilentSince = 0;
  ContactClock = MonotonicClock;
  SetServiceAnswerAction(nullptr);
}
