// The daemon's pace: tick length, ticks per poll period and its record, and
// the stamp of the current poll period.
#include "platform/pace.h"

#include <cstdio>
#include <cstring>

#include "platform/event_log.h"
#include "platform/input_file.h"
#include "platform/paths.h"
#include "platform/poll_count_file.h"
#include "platform/process.h"

namespace {

int32_t ThePollTick = kDefaultPollTick;
int32_t ThePollCount = 5 * (1000000 / kDefaultPollTick);  // until read from the settings record
time_t TheCycleStamp = 0;

// Set by ReadPollCount when the default is to be written back, or when the
// file is not regular at all.
bool DefaultToWrite = false;
bool NotRegularFile = false;

}  // namespace

const int32_t& PollTick = ThePollTick;
const int32_t& PollCount = ThePollCount;
const time_t& CycleStamp = TheCycleStamp;

int32_t& PollTickForTest() { return ThePollTick; }
int32_t& PollCountForTest() { return ThePollCount; }
time_t& CycleStampForTest() { return TheCycleStamp; }

int32_t DefaultPollCount(int32_t pollTick) {
  if (pollTick <= 0) return 1;
  return 5 * (1000000 / pollTick);
}

void SetPollTick(int32_t microseconds) { ThePollTick = microseconds; }

void ReadPollCount() {
  int32_t stored = 0;
  const PollCountFile file = ReadPollCountFile(AgentCfgPath, &stored);
  const PollCountChoice choice = ChoosePollCount(file, stored, PollTick);
  ThePollCount = choice.value;
  DefaultToWrite = choice.writeDefault;
  // A FIFO or a device is plainly not the poll count: the start-up ends
  // over it once detached (WriteDefaultPollCount), as for the other files.
  NotRegularFile = file == PollCountFile::NotRegular;
  // Said before the detach, while the operator still sees standard error.
  if (choice.reason != nullptr && !NotRegularFile) {
    const char* outcome =
        file == PollCountFile::Ok && stored == PollCount ? "kept" : "(the default) used";
    std::fprintf(stderr, "%s: %s %s: poll count %d %s\n", ProgramName, AgentCfgPath, choice.reason,
                 PollCount, outcome);
    // And in the event log, where it is read after the detach too.
    LogEvent(LOG_WARNING, "poll count file %s %s: poll count %d %s", AgentCfgPath, choice.reason,
             PollCount, outcome);
    std::fflush(stderr);
  }
}

void WriteDefaultPollCount() {
  if (NotRegularFile) {
    // Opened (without waiting, and refused) only to name what it is.
    if (std::FILE* file = OpenInputFile(AgentCfgPath); file != nullptr) std::fclose(file);
    if (InputFileRefused()) FatalExit("poll count file: %s", LastInputFileProblem().text);
    FatalExit("poll count file: %s: not a regular file", AgentCfgPath);
  }
  if (DefaultToWrite) WritePollCountFile(AgentCfgPath, PollCount);
  DefaultToWrite = false;
  NotRegularFile = false;
}

bool ChangePollCount(int32_t count) {
  if (!WritePollCountFile(AgentCfgPath, count)) return false;
  ThePollCount = count;
  return true;
}

void StampPollCycle() { TheCycleStamp = time(nullptr); }

void ResetPace() {
  ThePollTick = kDefaultPollTick;
  ThePollCount = DefaultPollCount(kDefaultPollTick);
  TheCycleStamp = 0;
  DefaultToWrite = false;
  NotRegularFile = false;
}
