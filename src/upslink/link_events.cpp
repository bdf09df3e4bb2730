// The UPS service link's events in the log.
#include "upslink/link_events.h"

#include <arpa/inet.h>
#include <cstdio>

#include "platform/event_log.h"
#include "platform/rate_limit.h"
#include "upslink/endpoints.h"
#include "upslink/logon.h"
#include "upslink/tables.h"

namespace {

RepeatLimit LogonFailures;
RepeatLimit Dropped;

constexpr int kLogonAnswerSeconds = 10;

void SenderText(const LinkSender& sender, char* out, std::size_t size) {
  if (IPCTransport == LinkTransportKind::Unix) {
    std::snprintf(out, size, "%.*s", static_cast<int>(sizeof sender.un.sun_path),
                  sender.un.sun_path[0] != '\0' ? sender.un.sun_path : "an unnamed socket");
    return;
  }
  char address[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &sender.in.sin_addr, address, sizeof address);
  std::snprintf(out, size, "%s port %u", address, static_cast<unsigned>(ntohs(sender.in.sin_port)));
}

}  // namespace

void NoteLogonFailure(int result) {
  const RepeatNote note = NoteRepeat(LogonFailures, MonotonicSeconds());
  if (note.verdict == RepeatVerdict::First)
    LogEvent(LOG_WARNING,
             "logon to the UPS service at %s failed (code %d: no server answered within %d s); "
             "trying again",
             HostAddress, result, kLogonAnswerSeconds);
  else if (note.verdict == RepeatVerdict::Summary)
    LogEvent(LOG_WARNING, "logon to the UPS service still failing: %u attempts in %lld s",
             note.total, static_cast<long long>(note.lasting));
}

void NoteLogonDone() {
  RepeatNote last{};
  char after[64] = "";
  if (EndRepeat(LogonFailures, &last))
    std::snprintf(after, sizeof after, " after %u failed attempts", last.total);
  char server[kNodeAddressSize + 1] = "";
  if (Nodes[0] != nullptr) CopyField(Nodes[0], kNodeServerAddress, kNodeServerAddressSize, server, sizeof server);
  switch (LogonRole) {
    case 2:
      LogEvent(LOG_INFO, "logon to the UPS service at %s done%s: server of a group of %d hosts",
               HostAddress, after, NodeCount);
      break;
    case 3:
      LogEvent(LOG_INFO, "logon to the UPS service at %s done%s: served by the server at %s",
               HostAddress, after, server);
      break;
    default:
      LogEvent(LOG_INFO, "logon to the UPS service at %s done%s: stand-alone host", HostAddress,
               after);
      break;
  }
}

void NoteDroppedDatagram(const LinkSender& sender) {
  const RepeatNote note = NoteRepeat(Dropped, MonotonicSeconds());
  if (note.verdict == RepeatVerdict::First) {
    char from[128];
    SenderText(sender, from, sizeof from);
    LogEvent(LOG_NOTICE, "datagram from %s answers no pending request: dropped", from);
  } else if (note.verdict == RepeatVerdict::Summary) {
    LogEvent(LOG_WARNING, "%u more datagrams that answer no pending request dropped in the last minute",
             note.count);
  }
}

void NoteCollectionEnd() {
  if (!Dropped.active) return;
  const uint32_t total = Dropped.total;
  if (RepeatIdle(Dropped, MonotonicSeconds()) && total > 1)
    LogEvent(LOG_NOTICE, "stray datagrams have stopped (%u dropped in all)", total);
}

void ResetLinkEvents() { LogonFailures = Dropped = RepeatLimit{}; }
