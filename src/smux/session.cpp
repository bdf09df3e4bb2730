// The SMUX peer session: start-up, the non-waiting serve, and the dispatch of
// the PDUs the agent sends.
#include "smux/session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "core/paths.h"
#include "core/process.h"
#include "core/wait.h"
#include "smux/mib.h"
#include "smux/set.h"
#include "smux/traps.h"

int SmuxDescriptor = -1;
int SmuxState = kSmuxConnecting;
bool SmuxRefused = false;
bool SubtreeKnown = false;
Oid SubtreeOid;
int (*send_smux_response)(SnmpPdu* pdu) = smux_response;
int SmuxRetryDelaySeconds = 0;
double SmuxRetryNotBefore = 0;

namespace {
double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
}  // namespace

double (*SmuxClock)() = MonotonicSeconds;

void answer_smux_request(SnmpPdu* pdu, int status, int index) {
  pdu->error_status = status;
  pdu->error_index = index;
  if (send_smux_response(pdu) == -1) SmuxDescriptor = -1;
}

namespace {

// The peer entry, kept for the whole run (the library's record may be reused).
SmuxPeer PeerEntry{};

// What the connection now being given up got to: the open sent, and the
// registration granted.
bool ConnectionOpened = false;
bool ConnectionGranted = false;

// A master that closes the connection after our open, before granting the
// registration, turned us away (a wrong password): each new attempt would
// only add a line to its log, so wait, twice as long each time, up to a
// minute. A session that was granted and then dropped (the master
// restarted) is made again at once.
void PaceAfterLostConnection() {
  if (ConnectionOpened && !ConnectionGranted) {
    SmuxRetryDelaySeconds = SmuxRetryDelaySeconds == 0
                                ? kSmuxFirstRetrySeconds
                                : std::min(2 * SmuxRetryDelaySeconds, kSmuxMaxRetrySeconds);
    SmuxRetryNotBefore = SmuxClock() + SmuxRetryDelaySeconds;
  }
  ConnectionOpened = false;
  ConnectionGranted = false;
}

int WatchedDescriptor() { return SmuxRefused ? -1 : SmuxDescriptor; }

SmuxInterest WatchedInterest() {
  if (SmuxRefused || SmuxDescriptor == -1) return SmuxInterest::None;
  return SmuxState == kSmuxOpen ? SmuxInterest::Read : SmuxInterest::Write;
}

// A descriptor in error counts as ready: the open or the read then fails and
// the session is given up, as a readiness check of the platform would have it.
constexpr short kReadyAnyway = POLLERR | POLLHUP | POLLNVAL;

void TakeDescriptor(int fd) {
  if (fd == -1) return;
  SmuxDescriptor = fd;
  SmuxState = kSmuxConnecting;
  ConnectionOpened = false;
  ConnectionGranted = false;
}

}  // namespace

void setup_smux_peer() { start_smux_peer(getsmuxEntrybyname(kPeerName)); }

void start_smux_peer(const SmuxPeer* entry) {
  // From here on a hang-up deregisters and closes whatever has been set up.
  SetHangupAction(smux_hangup_action);
  if (entry == nullptr) {
    if (access(kPeersFile, R_OK) != 0)
      FatalExit("cannot read the SMUX peers file %s: %s", kPeersFile, std::strerror(errno));
    FatalExit("no SMUX peer entry \"%s\" in %s", kPeerName, kPeersFile);
  }
  PeerEntry = *entry;
  if (readobjects(DefsPath) == -1) FatalExit("cannot load the MIB definitions %s", DefsPath);
  ObjectType* root = text2obj("vxlUps");
  if (root == nullptr) FatalExit("no vxlUps object in the MIB definitions %s", DefsPath);
  SubtreeOid = root->oid;
  SubtreeKnown = true;
  bind_ups_objects();
  SetWaitSmuxHooks(WaitSmuxHooks{WatchedDescriptor, WatchedInterest, serve_smux});
  TakeDescriptor(smux_init(3));
}

void serve_smux() {
  if (SmuxRefused) return;

  pollfd watch{-1, 0, 0};
  const bool watchRead = SmuxDescriptor != -1 && SmuxState == kSmuxOpen;
  const bool watchWrite = SmuxDescriptor != -1 && SmuxState == kSmuxConnecting;
  if (SmuxDescriptor != -1) {
    watch.fd = SmuxDescriptor;
    watch.events = watchRead ? POLLIN : POLLOUT;
  }
  int ready;
  do {
    ready = poll(&watch, watch.fd == -1 ? 0 : 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) FatalExit("the SMUX readiness check failed: %s", std::strerror(errno));

  if (SmuxDescriptor == -1) {
    PaceAfterLostConnection();
    if (SmuxClock() < SmuxRetryNotBefore) return;
    TakeDescriptor(smux_init(3));
    return;
  }
  if (watchWrite && (watch.revents & (POLLOUT | kReadyAnyway)) != 0) open_smux_session();
  if (watchRead && (watch.revents & (POLLIN | kReadyAnyway)) != 0) read_smux_pdus();
}

void open_smux_session() {
  const int length = static_cast<int>(strnlen(PeerEntry.password, sizeof PeerEntry.password));
  if (smux_simple_open(PeerEntry.identity, kPeerDescription, PeerEntry.password, length) == -1) {
    if (smux_errno == kSmuxInProgress) return;
    SmuxDescriptor = -1;
    return;
  }
  SmuxState = kSmuxOpen;
  ConnectionOpened = true;
  if (smux_register(SubtreeOid, -1, 2) == -1) SmuxDescriptor = -1;
}

void read_smux_pdus() {
  for (;;) {
    SmuxPdu* pdu = nullptr;
    if (smux_wait(&pdu, 0) == -1 || pdu == nullptr) {
      if (smux_errno != kSmuxInProgress) SmuxDescriptor = -1;
      return;
    }
    switch (pdu->tag) {
      case kPduGet:
      case kPduGetNext:
        answer_get_pdu(&pdu->snmp, pdu->tag);
        break;
      case kPduSet:
        answer_set_pdu(&pdu->snmp, pdu->tag);
        break;
      case kPduRRsp:
        if (pdu->integer == -1) {
          SmuxRefused = true;
          smux_close(0);
          SmuxDescriptor = -1;
          return;
        }
        ConnectionGranted = true;
        SmuxRetryDelaySeconds = 0;
        if (send_smux_trap(0, 0, nullptr) == -1) {
          SmuxDescriptor = -1;
          return;
        }
        break;
      case kPduSOut:  // the values were applied at the set-request already
        settle_set_pdus(pdu->integer);
        break;
      case kPduClose:
        SmuxDescriptor = -1;
        return;
      default:
        smux_close(3);
        SmuxDescriptor = -1;
        return;
    }
  }
}

void smux_hangup_action() {
  if (SubtreeKnown) smux_register(SubtreeOid, -1, 0);
  smux_close(0);
  if (const int fd = smux_descriptor(); fd >= 0) close(fd);
}
