// The check mode: the daemon's input files read as the start-up reads them,
// every fault said, nothing started.
#include "core/check_mode.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "agentx/connection.h"
#include "hostagent/community.h"
#include "monitor/alerts.h"
#include "monitor/nut_source.h"
#include "platform/event_command.h"
#include "platform/host_identity.h"
#include "platform/input_file.h"
#include "platform/pace.h"
#include "platform/paths.h"
#include "platform/poll_count_file.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "smux/codec/smux_codec.h"
#include "smux/session.h"
#include "snmp/snmp.h"
#include "upslink/sender_trust.h"

namespace {

// Each check reports through Fault, which raises this count; RunCheckMode clears it first and
// takes its closing line and return value from it.
int Faults = 0;

void Fault(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Fault(const char* format, ...) {
  ++Faults;
  va_list values;
  va_start(values, format);
  std::vfprintf(stderr, format, values);
  va_end(values);
  std::fputc('\n', stderr);
}

// The text goes in as an argument, not as the format, so a percent sign quoted from the settings
// file is printed as it stands.
void SettingsFault(void*, const char* text) { Fault("%s", text); }

// The file opened and closed again; false (the fault said) when it cannot be.
bool Readable(const char* what, const char* path) {
  // Opening is the whole test, and the contents are left to the caller. When no problem text was
  // recorded, the message falls back to the bare path.
  std::FILE* file = OpenInputFile(path);
  if (file != nullptr) {
    std::fclose(file);
    return true;
  }
  Fault("%s (%s)", LastInputFileProblem().text[0] != '\0' ? LastInputFileProblem().text : path,
        what);
  return false;
}

void CheckSettings() {
  // Counts the faults already said while loading. The test of DaemonSettings.problem below needs
  // it to be 0, so that one bad key is not reported twice.
  std::size_t faults = 0;
  if (!LoadDaemonSettings(SettingsPath, SettingsFault, nullptr, &faults)) {
    Fault("%s (settings): every setting takes its default",
          LastInputFileProblem().text[0] != '\0' ? LastInputFileProblem().text : SettingsPath);
    // The remaining settings checks are skipped, but RunCheckMode still goes on to the other files
    // with whatever DaemonSettings now holds.
    return;
  }
  char reason[160];
  if (!SetServiceUser(DaemonSettings.service_user, reason, sizeof reason))
    Fault("%s: %s: the daemon does not start", SettingsPath, reason);
  // Auto may use AgentX too, so only plain SMUX skips this. The address is checked for its form;
  // the host name lookup that AgentxAddressOf makes at start-up is not done here.
  if (DaemonSettings.master_protocol != MasterProtocol::Smux) {
    AgentxAddress address;
    if (!agentx_parse_address(DaemonSettings.agentx_socket, &address))
      Fault("%s: agentx_socket %s is neither a socket path nor tcp:HOST:PORT: the daemon does "
            "not start", SettingsPath, DaemonSettings.agentx_socket);
  }
  // A bad UPS source key was said above; a missing nut_ups is only here.
  if (DaemonSettings.problem[0] != '\0' && faults == 0)
    Fault("%s: the daemon does not start", DaemonSettings.problem);
  else if (DaemonSettings.ups_source == UpsSource::Nut && DaemonSettings.problem[0] == '\0' &&
           !PrepareNutSource(reason, sizeof reason))
    Fault("%s: nut_ups: %s: the daemon does not start", SettingsPath, reason);
  char problem[kPathStore + 64];
  if (EventCommandProblem(DaemonSettings.event_command, problem, sizeof problem))
    Fault("%s (event_command): the events run no command", problem);
}

void CheckPollCount() {
  int32_t stored = 0;
  const PollCountFile file = ReadPollCountFile(AgentCfgPath, &stored);
  if (file == PollCountFile::Missing) return;  // made at the first start
  if (file == PollCountFile::NotRegular) {
    Fault("%s: not a regular file: the daemon does not start", AgentCfgPath);
    return;
  }
  // A null reason means nothing to report. Otherwise the wording depends on whether the stored
  // number survived: a readable file holding 20 with a choice of 20 says "poll count 20 kept",
  // while any other choice says "(the default) used".
  const PollCountChoice choice = ChoosePollCount(file, stored, PollTick);
  if (choice.reason != nullptr)
    Fault("%s %s: poll count %d %s", AgentCfgPath, choice.reason, choice.value,
          file == PollCountFile::Ok && stored == choice.value ? "kept" : "(the default) used");
}

void CheckPeerEntry() {
  // AgentX alone never reads it; auto falls back to SMUX, so it matters there
  // only when the file is there at all.
  if (DaemonSettings.master_protocol == MasterProtocol::Agentx) return;
  struct stat st {};
  // Under auto a missing file is no fault. With plain SMUX this test is passed over, and Readable
  // below reports the missing file.
  if (DaemonSettings.master_protocol == MasterProtocol::Auto && stat(kPeersFile, &st) != 0) return;
  if (!Readable("SMUX peer entries", kPeersFile)) return;
  if (getsmuxEntrybyname_from(kPeersFile, kPeerName) == nullptr)
    Fault("%s: no SMUX peer entry \"%s\" (name, identity, password on one line)", kPeersFile,
          kPeerName);
}

void CheckDefinitions() {
  if (!Readable("MIB definitions", DefsPath)) return;
  // readobjects must succeed before text2obj is asked, because the name is looked up in the
  // definitions it loaded. A failed read therefore gives one fault, not a second one about vxlUps.
  if (readobjects(DefsPath) != 0) Fault("%s: the MIB definitions cannot be read", DefsPath);
  else if (text2obj("vxlUps") == nullptr) Fault("%s: no vxlUps object", DefsPath);
}

void CheckCommunity() {
  struct stat st {};
  const bool there = stat(kCommunityFile, &st) == 0;
  // A file that exists but cannot be opened ends the check here with Readable's fault, even when a
  // fallback_community is set. A missing file goes on to the fallback test.
  if (there && !Readable("communities", kCommunityFile)) return;
  if (there && FindWriteCommunity()) return;
  if (DaemonSettings.fallback_community[0] != '\0') return;
  Fault("%s: %s, and no fallback_community in %s: the helper scripts have no community, and no "
        "traps are sent", kCommunityFile,
        there ? "no WRITE line for 0.0.0.0, 127.0.0.1 or this host's address" : "no such file",
        SettingsPath);
}

void CheckAlertTexts() {
  if (!Readable("alert texts", AlertCfgPath)) return;
  struct stat st {};
  // Widened to long before the multiplication. The size must match exactly: a file one byte
  // shorter or longer is a fault.
  constexpr long kWhole = long{kAlertRecords} * kAlertRecordSize;
  if (stat(AlertCfgPath, &st) == 0 && st.st_size != kWhole)
    Fault("%s: %lld bytes, not the %d records of %d bytes that zelalert compiles (alert texts)",
          AlertCfgPath, static_cast<long long>(st.st_size), kAlertRecords, kAlertRecordSize);
}

void CheckHelperScripts() {
  char problem[kPathStore + 64];
  // Both scripts are tried even when the first has a problem, so one run names both.
  for (const char* script : {GetScriptPath, SetScriptPath})
    if (EventCommandProblem(script, problem, sizeof problem))
      Fault("%s (helper script)", problem);
}

}  // namespace

// Settings come first because the later checks read DaemonSettings: the protocol decides whether
// the peer file matters, and the fallback community whether a missing WRITE line does. No check
// stops the ones after it, so a single run lists the faults of all the files. The result is 0 or
// 1, not the count: three faults still return 1.
int RunCheckMode() {
  // What the checks find goes to the terminal only.
  SetReportsToTerminalOnly(true);
  Faults = 0;
  CheckSettings();
  CheckPollCount();
  CheckPeerEntry();
  CheckDefinitions();
  // Runs before CheckCommunity, which accepts a WRITE line for this host's own address.
  GetHostIdentity();  // the host's own address, by name: no packet sent
  CheckCommunity();
  CheckAlertTexts();
  CheckHelperScripts();
  if (Faults == 0)
    std::printf("%s: the files the daemon reads are in order\n", ProgramName);
  else
    std::printf("%s: %d fault%s in the files the daemon reads\n", ProgramName, Faults,
                Faults == 1 ? "" : "s");
  // Faults went to stderr and the summary to stdout; both are flushed before the caller gets the
  // result.
  std::fflush(stdout);
  std::fflush(stderr);
  return Faults == 0 ? 0 : 1;
}
