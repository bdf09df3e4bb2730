// Command line, start-up order, the tick loop and the poll cycle.
#include "core/main_loop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include "agent/ups_mib.h"
#include "core/check_mode.h"
#include "core/session_choice.h"
#include "core/status_file.h"
#include "core/status_segment.h"
#include "hostagent/community.h"
#include "hostagent/scripts.h"
#include "hostagent/helper_events.h"
#include "platform/event_command.h"
#include "platform/event_log.h"
#include "upslink/link_events.h"
#include "monitor/alerts.h"
#include "monitor/contact.h"
#include "monitor/events.h"
#include "monitor/analysis.h"
#include "monitor/fetch.h"
#include "monitor/nut_source.h"
#include "monitor/poller.h"
#include "monitor/ups_state.h"
#include "platform/host_identity.h"
#include "platform/version.h"
#include "platform/input_file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/wait.h"
#include "smux/session.h"
#include "upslink/endpoints.h"
#include "upslink/logon.h"
#include "upslink/requests.h"
#include "upslink/sender_trust.h"
#include "upslink/tables.h"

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

// The log level, the secrets the log masks and the event command, from the settings.
void ApplyEventSettings() {
  SetEventLogLevel(DaemonSettings.log_level);
  AddLogSecret(DaemonSettings.fallback_community);
  AddLogSecret(AgentCommunity);
  SetEventCommand(DaemonSettings.event_command);
  // Monitoring and traps matter more than the hook: the start goes on, and
  // each event still tries the command (the operator may mend it meanwhile).
  char problem[kPathStore + 64];
  if (EventCommandProblem(DaemonSettings.event_command, problem, sizeof problem))
    ReportError("event_command %s: the events run no command until it is mended", problem);
}

bool NutMode() { return DaemonSettings.ups_source == UpsSource::Nut; }

void LogStart() {
  const double tick = static_cast<double>(TickWaitLength(0, PollTick)) / 1e6;
  char service[kPathStore + kNutHostStore + 96];
  if (NutMode())
    std::snprintf(service, sizeof service, "NUT upsd %s:%u, UPS \"%s\" read every %u s",
                  DaemonSettings.nut_host, static_cast<unsigned>(DaemonSettings.nut_port),
                  DaemonSettings.nut_ups, static_cast<unsigned>(DaemonSettings.nut_poll_seconds));
  else if (IPCTransport == LinkTransportKind::Unix)
    std::snprintf(service, sizeof service, "the UNIX socket %s", kServiceSocketPath);
  else
    std::snprintf(service, sizeof service, "UDP port %u", static_cast<unsigned>(ntohs(ServicePort)));
  char agent[kAgentxSocketStore + 64];
  const char* protocol = DaemonSettings.master_protocol == MasterProtocol::Agentx ? "AgentX"
                         : DaemonSettings.master_protocol == MasterProtocol::Auto ? "AgentX or SMUX"
                                                                                  : "SMUX";
  if (DaemonSettings.master_protocol == MasterProtocol::Smux)
    std::snprintf(agent, sizeof agent, "127.0.0.1 port %d", smux_port());
  else if (DaemonSettings.master_protocol == MasterProtocol::Agentx)
    std::snprintf(agent, sizeof agent, "%s", DaemonSettings.agentx_socket);
  else
    std::snprintf(agent, sizeof agent, "%s or 127.0.0.1 port %d", DaemonSettings.agentx_socket,
                  smux_port());
  if (NutMode())
    LogEvent(LOG_NOTICE,
             "zelagent %s started: host agent at %s (%s), UPS source %s, "
             "tick %.3g s, poll cycle %.3g s (PollCount %d), event command %s",
             ZEL_VERSION, agent, protocol, service, tick, tick * PollCount, PollCount,
             DaemonSettings.event_command[0] != '\0' ? DaemonSettings.event_command : "none");
  else
    LogEvent(LOG_NOTICE,
             "zelagent %s started: host agent at %s (%s), UPS service at %s over %s, "
             "tick %.3g s, poll cycle %.3g s (PollCount %d), event command %s",
             ZEL_VERSION, agent, protocol, HostAddress, service, tick, tick * PollCount, PollCount,
             DaemonSettings.event_command[0] != '\0' ? DaemonSettings.event_command : "none");
}

// Each fault of the settings file, before the detach: the terminal and the log.
void ReportSettingsFault(void*, const char* text) { ReportProblem("%s", text); }

void TickWaitOnce() { TickWait(0, PollTick); }
// The session in use, served once per tick (it reconnects from here).
void ServeSessionTick() {
  ServeSession();
  NoteStatusChange();
}

}  // namespace

bool ParseCommandLine(int argc, char** argv, bool* checkOnly) {
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (std::strcmp(argument, "-t") == 0) {
      if (checkOnly != nullptr) *checkOnly = true;
      continue;
    }
    if (std::strncmp(argument, "-p", 2) != 0) return false;
    int64_t rate = 0;
    if (!ReadPollRate(argument + 2, &rate)) return false;
    SetPollTick(static_cast<int32_t>(1000000 / rate));
  }
  return true;
}

void RunPollPeriod(const PeriodHooks& hooks) {
  StampPollCycle();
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
  if (!AgentValues.ScriptValuesRead) ReadAgentValues();
  if (NutSourceActive()) {
    PollNutSource();
  } else {
    PollUpsService();
    CollectIPCReplies();
  }
  AnalyseStatusChange();
  if (NutSourceActive()) SettleNutCondition();
  UpdateStandardAlarms();
  PublishStatus();
  WriteStatusFile(DaemonPhase::Running);
}

void RunDaemon(int argc, char** argv) {
  const char* programPath = argc > 0 ? argv[0] : nullptr;
  OpenEventLog();  // before the detach: a start-up failure is explained too
  bool checkOnly = false;
  if (programPath == nullptr || !ParseCommandLine(argc, argv, &checkOnly) ||
      !BuildPathsAndChangeDirectory(programPath)) {
    // The usage text is the reason, exactly as the operator typed the name.
    FatalExit("Use: %s [-p PollRate]", programPath != nullptr ? programPath : "zelagent");
  }
  if (checkOnly) std::exit(RunCheckMode());
  if (!LoadDaemonSettings(SettingsPath, ReportSettingsFault) && InputFileRefused())
    RefuseStart("settings: %s", LastInputFileProblem().text);
  if (DaemonSettings.problem[0] != '\0') RefuseStart("settings: %s", DaemonSettings.problem);
  ApplyEventSettings();
  char reason[160];
  if (!SetServiceUser(DaemonSettings.service_user, reason, sizeof reason))
    RefuseStart("settings: %s", reason);
  if (NutMode() && !PrepareNutSource(reason, sizeof reason))
    RefuseStart("settings: nut_ups: %s", reason);
  ReadPollCount();
  Daemonize(StartChosenSession);
  ServeSessionTick();

  SetLaunchCommand("VXLZEL");
  StopCountdown();
  WriteDefaultPollCount();
  SelectServer(-1);
  // A NUT source has no UPS service: no poll schedule, endpoints, logon or
  // enumeration; the helper scripts and everything after the fetch stay.
  if (!NutMode()) {
    InitPollSchedule();
    const int ipcResult = InitIPCModule();
    if (ipcResult != 0) FatalExit("InitIPCModule did NOT work, RetCode=%d", ipcResult);
  } else {
    GetHostIdentity();  // the host's name and address, as the endpoints' start reads them
  }
  if (!AllocateNodes()) FatalExit("Pre-allocating Nodes array failed-out of memory!");
  // What can end the start-up has passed: the starting process hears no
  // more reasons (it still sees an exit status within its wait).
  ReleaseStartupReport();
  LogStart();
  OpenStatusFile(DaemonSettings.status_file);

  // The silence of the UPS source counts from the launch: a logon that
  // never succeeds is lost contact too, with its log line, event and alarm.
  StartContactWatch();
  if (!NutMode()) {
    for (int result; (result = LogonToServer(HostAddress)) != 0;) {
      NoteLogonFailure(result);
      CheckServiceContact();
      UpdateStandardAlarms();
      WriteStatusFile(DaemonPhase::Starting);
    }
    NoteLogonDone();
  }
  if (!FindWriteCommunity()) {
    UseFallbackCommunity(DaemonSettings.fallback_community);
    NoteNoWriteCommunity();
  }
  ReadAgentValues();
  if (NutMode()) {
    StartNutSource();
  } else {
    SelectServer(0);
    StartupFetch();
    NoteStartupFetchDone();
  }
  AttachStatusSegment();
  WriteStatusFile(DaemonPhase::Running);

  const PeriodHooks hooks{TickWaitOnce, ServeSessionTick, RunPollCycle};
  for (;;) RunPollPeriod(hooks);
}
