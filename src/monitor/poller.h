// The five scheduled requests and the poller.
#pragma once
#include <cstdint>
#include <ctime>

struct PollEntry {
  uint8_t command;
  int32_t timeout;        // milliseconds
  uint8_t* reply;
  int32_t replySize;
  int32_t lastStatus;
  int32_t interval;       // seconds
  time_t lastPollTime;
  int32_t slot;
};
extern PollEntry PollSchedule[5];
extern int CurrentPollEntry;
extern int LastPollEntry;

void InitPollSchedule();
void PollUpsService();
