// The daemon's pace: tick length, ticks per poll period and its record, and
// the stamp of the current poll period.
#include "platform/pace.h"

#include <cstdio>
#include <cstring>

#include "platform/input_file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/records.h"

int32_t PollTick = kDefaultPollTick;
int32_t PollCount = 5 * (1000000 / kDefaultPollTick);  // until read from the settings record
time_t CycleStamp = 0;

namespace {

bool WritePollCount() {
  uint8_t record[4];
  std::memcpy(record, &PollCount, sizeof record);
  return WriteRecords(AgentCfgPath, record, 0, SEEK_SET, 1, sizeof record) == kRecordOk;
}

}  // namespace

int32_t DefaultPollCount(int32_t pollTick) {
  if (pollTick <= 0) return 1;
  return 5 * (1000000 / pollTick);
}

void SetPollTick(int32_t microseconds) { PollTick = microseconds; }

void ReadPollCount() {
  uint8_t record[4] = {};
  std::size_t got = 0;
  if (ReadRecords(AgentCfgPath, record, 0, SEEK_SET, 1, sizeof record, &got) == kRecordOk) {
    std::memcpy(&PollCount, record, sizeof record);
  } else {
    // Writing the default into a FIFO or a device would wait or go nowhere.
    if (InputFileRefused()) FatalExit("poll count file: %s", LastInputFileProblem().text);
    PollCount = DefaultPollCount(PollTick);
    WritePollCount();
  }
  if (PollCount < 1) {
    PollCount = DefaultPollCount(PollTick);
    WritePollCount();
  }
}

bool ChangePollCount(int32_t count) {
  const int32_t old = PollCount;
  PollCount = count;
  if (!WritePollCount()) {
    PollCount = old;
    return false;
  }
  return true;
}

void StampPollCycle() { CycleStamp = time(nullptr); }

void ResetPace() {
  PollTick = kDefaultPollTick;
  PollCount = DefaultPollCount(kDefaultPollTick);
  CycleStamp = 0;
}
