// The five scheduled requests and the poller.
#pragma once
#include <cstdint>
#include <ctime>

#include "upslink/requests.h"  // LinkReplySink

struct PollEntry {
  uint8_t command;
  int32_t timeout;        // milliseconds
  LinkReplySink reply;     // the record of ups_state the answer fills
  int32_t replySize;
  int32_t lastStatus;
  int32_t interval;       // seconds
  time_t lastPollTime;
  int32_t slot;
};
inline constexpr int kPollEntries = 5;
extern const PollEntry (&PollSchedule)[kPollEntries];
extern const int& CurrentPollEntry;
extern const int& LastPollEntry;

void InitPollSchedule();
void PollUpsService();

// The calls the poller makes into the request table, the wait and the SMUX
// session. They point at the real routines; tests put fakes in their place.
struct PollerLink {
  int (*post)(int node, uint8_t command, const uint8_t* data, int length,
              LinkReplySink reply, int replySize, int waitMilliseconds);
  int (*status)(int slot);
  void (*collect)();
  void (*serve)();
  void (*wait)(int32_t seconds, int32_t microseconds);
};
extern PollerLink PollerCalls;
extern const PollerLink kRealPollerLink;
