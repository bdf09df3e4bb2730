// Command line, start-up order, the tick loop and the poll cycle.
#include "core/main_loop.h"

#include <cstdio>
#include <cstring>

#include "agenthelpers/community.h"
#include "agenthelpers/scripts.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/poll_count_file.h"
#include "core/settings.h"
#include "core/status_segment.h"
#include "core/wait.h"
#include "ipc/endpoints.h"
#include "ipc/fetch.h"
#include "ipc/logon.h"
#include "ipc/requests.h"
#include "ipc/tables.h"
#include "monitor/alerts.h"
#include "monitor/analysis.h"
#include "monitor/poller.h"
#include "monitor/ups_state.h"
#include "smux/session.h"

int32_t PollTick = kDefaultPollTick;
int32_t PollCount = 5 * (1000000 / kDefaultPollTick);  // until read from the settings record
time_t CycleStamp = 0;

namespace {

constexpr int64_t kMaxPollRate = 0x7FFFFFFF;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The PollRate after "-p", read like "%X": blanks, an optional sign, an
// optional 0x prefix, then hex digits up to the first other character.
// false when no positive rate that fits a signed 32-bit number is there.
bool ReadPollRate(const char* text, int64_t* rate) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && HexDigit(text[2]) >= 0) text += 2;
  if (HexDigit(*text) < 0) return false;
  int64_t value = 0;
  for (int digit; (digit = HexDigit(*text)) >= 0; ++text) {
    value = value * 16 + digit;
    if (value > kMaxPollRate) return false;
  }
  if (negative || value == 0) return false;
  *rate = value;
  return true;
}

void WriteUsage(const char* programPath) {
  std::fprintf(stderr, "Use: %s [-p PollRate]", programPath != nullptr ? programPath : "zelagent");
  std::fflush(stderr);
}

// Set by ReadPollCount when the default is to be written back.
bool DefaultToWrite = false;

void TickWaitOnce() { TickWait(0, PollTick); }
void ServeSmuxTick() { ServeSmuxOnce(serve_smux); }

}  // namespace

int32_t DefaultPollCount(int32_t pollTick) {
  if (pollTick <= 0) return 1;
  return 5 * (1000000 / pollTick);
}

bool ParseCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (std::strncmp(argument, "-p", 2) != 0) return false;
    int64_t rate = 0;
    if (!ReadPollRate(argument + 2, &rate)) return false;
    PollTick = static_cast<int32_t>(1000000 / rate);
  }
  return true;
}

void ReadPollCount() {
  int32_t stored = 0;
  const PollCountFile file = ReadPollCountFile(AgentCfgPath, &stored);
  const PollCountChoice choice = ChoosePollCount(file, stored, PollTick);
  PollCount = choice.value;
  DefaultToWrite = choice.writeDefault;
  // Said before the detach, while the operator still sees standard error.
  if (choice.reason != nullptr) {
    std::fprintf(stderr, "%s: %s %s: poll count %d %s\n", ProgramName, AgentCfgPath, choice.reason,
                 PollCount, file == PollCountFile::Ok && stored == PollCount ? "kept" : "(the default) used");
    std::fflush(stderr);
  }
}

void WriteDefaultPollCount() {
  if (DefaultToWrite) WritePollCountFile(AgentCfgPath, PollCount);
  DefaultToWrite = false;
}

void RunPollPeriod(const PeriodHooks& hooks) {
  CycleStamp = time(nullptr);
  // PollCount is read afresh at every test: a SET served during the tick or
  // inside the poll cycle's waits moves the end of this period.
  for (int64_t tick = 1; tick <= PollCount; ++tick) {
    hooks.tick_wait();
    hooks.serve();
    if (tick == PollCount) hooks.poll_cycle();
  }
}

void RunPollCycle() {
  CheckAlertMessages();
  if (!UpsState.ScriptValuesRead) ReadAgentValues();
  PollUpsService();
  CollectIPCReplies();
  AnalyseStatusChange();
  PublishStatus();
}

void RunDaemon(int argc, char** argv) {
  const char* programPath = argc > 0 ? argv[0] : nullptr;
  if (programPath == nullptr || !ParseCommandLine(argc, argv) ||
      !BuildPathsAndChangeDirectory(programPath)) {
    WriteUsage(programPath);
    FatalExit("");
  }
  LoadSettings(SettingsPath, &DaemonSettings);
  ReadPollCount();
  Daemonize();
  ServeSmuxTick();

  std::snprintf(UpsState.LaunchCommand, sizeof UpsState.LaunchCommand, "%s", "VXLZEL");
  CountdownState = -1;
  WriteDefaultPollCount();
  CurrentServer = -1;
  InitPollSchedule();

  const int ipcResult = InitIPCModule();
  if (ipcResult != 0) FatalExit("InitIPCModule did NOT work, RetCode=%d", ipcResult);
  if (!AllocateNodes()) FatalExit("Pre-allocating Nodes array failed-out of memory!");
  // What can end the start-up has passed: the starting process hears no
  // more reasons (it still sees an exit status within its wait).
  ReleaseStartupReport();

  while (LogonToServer(HostAddress) != 0) {
  }
  if (!FindWriteCommunity()) {
    std::snprintf(AgentCommunity, sizeof AgentCommunity, "%s", DaemonSettings.fallback_community);
  }
  ReadAgentValues();
  CurrentServer = 0;
  StartupFetch();
  AttachStatusSegment();

  const PeriodHooks hooks{TickWaitOnce, ServeSmuxTick, RunPollCycle};
  for (;;) RunPollPeriod(hooks);
}
