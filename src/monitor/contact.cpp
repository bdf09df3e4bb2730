// The contact watch over the UPS service.
#include "monitor/contact.h"

#include <time.h>

#include "monitor/poller.h"
#include "monitor/ups_state.h"
#include "monitor/ups_values.h"
#include "platform/event_command.h"
#include "platform/event_log.h"
#include "platform/host_identity.h"
#include "platform/rate_limit.h"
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
bool Answered = false;    // an answer came since the watch began
int64_t LastAnswer = 0;   // or the launch, before the first answer
bool Lost = false;
int64_t SilentSince = 0;  // the last answer before contact was lost
RepeatLimit LostLines;    // the log's lines while it lasts
bool Unreachable = false;  // the source said so since its last answer
int64_t FixedWindow = 0;   // a source's own window (seconds); 0: the service's rule
const char* PeerName = nullptr;

const char* Peer() { return PeerName != nullptr ? PeerName : HostAddress; }

// A scheduled request takes two poll cycles (posted, then finished), and the
// status vector comes once a round of the schedule.
constexpr int kCyclesPerRequest = 2;
constexpr int kStatusVectorRequests = 2;

}  // namespace

int64_t (*ContactClock)() = MonotonicClock;

int64_t ContactWindowSeconds() {
  if (FixedWindow > 0) return FixedWindow;
  const int64_t cycleMicros = TickWaitLength(0, PollTick) * (PollCount > 0 ? PollCount : 1);
  const int64_t window =
      cycleMicros * kCyclesPerRequest * kPollEntries * kStatusVectorRequests / 1000000;
  return window > kMinContactWindowSeconds ? window : kMinContactWindowSeconds;
}

void StartContactWatch() {
  SetServiceAnswerAction(NoteServiceAnswer);
  Watching = true;
  Answered = false;
  LastAnswer = ContactClock();
}

void NoteServiceAnswer() {
  LastAnswer = ContactClock();
  Answered = true;
  Unreachable = false;
}

bool ServiceEverAnswered() { return Answered; }

bool ContactWatchRunning() { return Watching; }
int64_t LastServiceAnswer() { return LastAnswer; }

void NoteServiceUnreachable() { Unreachable = true; }

void SetContactWindow(int64_t seconds, const char* peer) {
  FixedWindow = seconds > 0 ? seconds : 0;
  PeerName = peer;
}

bool ServiceContactLost(int64_t nowSeconds) {
  if (!Watching) return false;
  if (Unreachable) return true;
  // The logon takes a few seconds; the poll schedule's window applies once
  // the service has answered.
  const int64_t window = Answered ? ContactWindowSeconds() : kMinContactWindowSeconds;
  return nowSeconds - LastAnswer >= window;
}

int32_t ToldCondition() {
  return ServiceContactLost(ContactClock()) ? kConditionLost : UpsState.MibCondition;
}

// The log's lines and the event command for lost and regained contact.
void CheckServiceContact() {
  if (!Watching) return;
  const int64_t now = ContactClock();
  if (ServiceContactLost(now)) {
    if (!Lost) SilentSince = LastAnswer;
    Lost = true;
    const RepeatNote note = NoteRepeat(LostLines, now);
    if (note.verdict == RepeatVerdict::First) {
      LogEvent(LOG_ERR, "contact with the UPS service at %s lost: no answer for %lld s", Peer(),
               static_cast<long long>(now - LastAnswer));
      QueueEventCommand(UpsEvent::ContactLost, -1, "");
    } else if (note.verdict == RepeatVerdict::Summary) {
      LogEvent(LOG_ERR, "still no contact with the UPS service: no answer for %lld s",
               static_cast<long long>(now - LastAnswer));
    }
    return;
  }
  if (!Lost) return;
  Lost = false;
  EndRepeat(LostLines);
  LogEvent(LOG_NOTICE, "contact with the UPS service regained after %lld s without an answer",
           static_cast<long long>(LastAnswer - SilentSince));
  QueueEventCommand(UpsEvent::ContactRegained, -1, "");
}

void ResetContactWatch() {
  Watching = Lost = Answered = Unreachable = false;
  LastAnswer = SilentSince = 0;
  FixedWindow = 0;
  PeerName = nullptr;
  LostLines = RepeatLimit{};
  ContactClock = MonotonicClock;
  SetServiceAnswerAction(nullptr);
}
