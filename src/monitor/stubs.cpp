// Temporary definitions so the tree links while the subsystem is written.
#include "monitor/alerts.h"
#include "monitor/analysis.h"
#include "monitor/poller.h"
#include "monitor/ups_state.h"

UpsStateRecord UpsState;
std::array<uint8_t, 504> StatusVector{};
std::array<uint8_t, 504> PreviousStatusVector{};
std::array<uint8_t, 500> BatteryData{};
std::array<uint8_t, 4> ShutdownDelayData{};
std::array<uint8_t, 147> UpsIdentity{};
std::array<uint8_t, 4> HostShutdownData{};
int32_t BatteryLifeFromData(const uint8_t*) { return -1; }
int32_t ShutdownDelayFromData(const uint8_t*) { return -1; }
void TakeUpsName() {}
void ResetUpsState() {}
PollEntry PollSchedule[5];
int CurrentPollEntry = -1;
int LastPollEntry = 4;
void InitPollSchedule() {}
void PollUpsService() {}
int32_t CountdownState = -1;
bool CountdownStarted = false;
bool PowerFailReported = false;
bool LastMinuteReported = false;
double LastMinuteTime = 0;
int (*AnalysisTrapSink)(int) = nullptr;
double (*AnalysisClock)() = nullptr;
void AnalyseStatusChange() {}
void StartShutdownCountdown() {}
void ResetAnalysisState() {}
uint8_t AlertTable[kAlertRecords][kAlertRecordSize];
bool AlertMessagesLoaded = false;
char AlertFileTime[32];
bool LoadAlertMessages() { return false; }
int AlertFileChanged() { return 0; }
void SelectAlertMessage(uint16_t) {}
void FillAlertVariables(char*, std::size_t, int, int16_t) {}
void ReplaceVariable(char*, std::size_t, const char*, const char*) {}
void CheckAlertMessages() {}
