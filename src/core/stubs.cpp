// Temporary definitions so the tree links while the subsystem is written.
#include "core/main_loop.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/records.h"
#include "core/settings.h"
#include "core/status_segment.h"
#include "core/wait.h"
#include <cstdlib>

int32_t PollTick = kDefaultPollTick;
int32_t PollCount = 25;
time_t CycleStamp = 0;
int32_t DefaultPollCount(int32_t) { return 25; }
bool ParseCommandLine(int, char**) { return true; }
void ReadPollCount() {}
void RunPollPeriod(const PeriodHooks&) {}
void RunPollCycle() {}
void RunDaemon(int, char**) { std::exit(1); }
char ProgramPath[kPathStore], ProgramName[kPathStore], ProgramDir[kPathStore], DefsPath[kPathStore],
    AgentCfgPath[kPathStore], AlertCfgPath[kPathStore], GetScriptPath[kPathStore],
    SetScriptPath[kPathStore], SysNameAnswerPath[kPathStore], HostConditionAnswerPath[kPathStore],
    SetAnswerPath[kPathStore], SettingsPath[kPathStore];
bool BuildPaths(const char*, const char*) { return false; }
bool BuildPathsAndChangeDirectory(const char*) { return false; }
volatile sig_atomic_t HangupRequested = 0;
void SetHangupAction(void (*)()) {}
void CheckHangup() {}
void HangupHandler() { std::exit(0); }
void Daemonize() {}
void FatalExit(const char*, ...) { std::_Exit(1); }
void WritePidFile(const char*, int) {}
int ReadRecords(const char*, void*, long, int, std::size_t, std::size_t, std::size_t*) { return 6; }
int WriteRecords(const char*, const void*, long, int, std::size_t, std::size_t) { return 6; }
Settings DaemonSettings{};
bool LoadSettings(const char*, Settings*) { return false; }
int AttachStatusSegment() { return 0; }
void PublishStatus() {}
void SetWaitSmuxHooks(const WaitSmuxHooks&) {}
bool WaitMicroseconds(int64_t, int) { return false; }
void SleepMilliseconds(int) {}
void TickWait(int32_t, int32_t) {}
int64_t TickWaitLength(int32_t, int32_t) { return 0; }
bool InsideServe() { return false; }
