// Logging on to the UPS service: the credential, the server and redirection
// exchange, and the enumeration of the group's hosts.
#include "upslink/logon.h"

#include <cstdio>
#include <cstring>

#include "hostagent/community.h"
#include "hostagent/scripts.h"
#include "platform/settings.h"
#include "upslink/endpoints.h"
#include "upslink/message.h"
#include "upslink/requests.h"
#include "upslink/tables.h"
#include "platform/wait.h"
#include "upslink/link_store.h"

namespace {

int TheLogonRole = 1;

}  // namespace

const int& LogonRole = TheLogonRole;

int& LogonRoleForTest() { return TheLogonRole; }

// Each byte has (position XOR index key) subtracted, then is XORed with the
// mask key. The keys come from the settings file, shared with the service.
void ScrambleCredential(uint8_t field[kLogonCredentialSize]) {
  const uint8_t indexKey = DaemonSettings.credential_index_key;
  const uint8_t maskKey = DaemonSettings.credential_mask_key;
  for (int i = 0; i < kLogonCredentialSize; ++i) {
    uint8_t offset = static_cast<uint8_t>(i ^ indexKey);
    field[i] = static_cast<uint8_t>(static_cast<uint8_t>(field[i] - offset) ^ maskKey);
  }
}

void UnscrambleCredential(uint8_t field[kLogonCredentialSize]) {
  const uint8_t indexKey = DaemonSettings.credential_index_key;
  const uint8_t maskKey = DaemonSettings.credential_mask_key;
  for (int i = 0; i < kLogonCredentialSize; ++i) {
    uint8_t offset = static_cast<uint8_t>(i ^ indexKey);
    field[i] = static_cast<uint8_t>(static_cast<uint8_t>(field[i] ^ maskKey) + offset);
  }
}

namespace {

IPCMessage LogonReply;  // the logon's own receive buffer

// What a wait accepts: the answer's command, its index for group-host
// answers (-1: any), and the node it must come from.
struct WantedAnswer {
  uint8_t command;
  int index;
  const char* target;
};

bool IsWanted(const uint8_t* message, const LinkSender& sender, const WantedAnswer& want) {
  if (message[kLinkCommand] != want.command) return false;
  if (want.index >= 0 && GetHostU16(message + kLinkPayload + kGroupHostIndexAt) != want.index) return false;
  return SenderIs(sender, want.target);
}

// Waits up to `limit` seconds for the wanted answer, collecting table replies
// (and serving the SMUX session when asked) in every pass. Anything else read
// is dropped, except table replies that share the socket in the UNIX
// transport, which go to the table. True with the answer, converted, in
// LogonReply; `elapsed` gets the seconds waited.
bool AwaitAnswer(int limit, const WantedAnswer& want, bool serve, int* elapsed) {
  const time_t t0 = LinkRealClock();
  const bool shared = IPCTransport == LinkTransportKind::Unix;
  while (LinkRealClock() - t0 < limit) {
    LinkSender sender{};
    bool got = TakeLogonStash(LogonReply, &sender);
    if (!got && ReceiveIPCMessage(LogonEndpoint, LogonReply, &sender) == 1) {
      ConvertIPCMessage(LogonReply);
      got = true;
    }
    if (got && !IsWanted(LogonReply, sender, want)) {
      if (shared) MatchLinkReply(LogonReply, kLinkMessageSize, sender);
      got = false;
    }
    CollectIPCReplies();
    if (serve) ServeSession();
    if (!got) got = TakeLogonStash(LogonReply, &sender) && IsWanted(LogonReply, sender, want);
    if (got) {
      if (elapsed != nullptr) *elapsed = static_cast<int>(LinkRealClock() - t0);
      return true;
    }
  }
  return false;
}

void PutHeader(uint8_t command) {
  OutgoingMessageStore()[kLinkMarker] = kLinkMarkerByte;
  OutgoingMessageStore()[kLinkStatus] = 0;
  OutgoingMessageStore()[kLinkCommand] = command;
}

// The logon request: the community (cut to 49 characters, zero-filled to 50)
// scrambled at payload offset 0.
void SendLogon(const char* target) {
  PutHeader(CMD_LOGON);
  uint8_t* credential = OutgoingMessageStore() + kLinkPayload;
  std::memset(credential, 0, kLogonCredentialSize);
  std::memcpy(credential, AgentCommunity, strnlen(AgentCommunity, kLogonCredentialSize - 1));
  ScrambleCredential(credential);
  ConvertIPCMessage(OutgoingMessageStore());
  ClearLogonStash();  // anything kept so far answers an earlier request
  (void)SendIPCMessage(LogonEndpoint, target, OutgoingMessage);
}

void SendGroupHostRequest(const char* server, int index) {
  PutHeader(CMD_GROUP_HOST);
  uint8_t* entry = OutgoingMessageStore() + kLinkPayload;
  std::memset(entry, 0, kGroupHostEntrySize);
  PutHostU16(entry + kGroupHostIndexAt, static_cast<uint16_t>(index));
  ConvertIPCMessage(OutgoingMessageStore());
  ClearLogonStash();
  (void)SendIPCMessage(LogonEndpoint, server, OutgoingMessage);
}

// A field's text with room for an unterminated field.
template <std::size_t N>
void FieldText(const uint8_t* record, int offset, char (&out)[N]) {
  CopyField(record, offset, static_cast<int>(N - 1), out, N);
}

constexpr int kLogonLimit = 10;       // seconds for the server's logon answer
constexpr int kGroupIndexLimit = 2;   // seconds for one group-host answer

}  // namespace

int LogonToServer(const char* address) {
  NodeCountStore() = 0;
  if (Nodes[0] == nullptr) return IPC_NOSERVER;
  int result = 0;
  char target[kNodeServerAddressSize + 1];
  std::snprintf(target, sizeof target, "%s", address != nullptr ? address : "");

  for (;;) {
    SendLogon(target);
    int elapsed = 0;
    if (!AwaitAnswer(kLogonLimit, WantedAnswer{CMD_LOGON, -1, target}, true, &elapsed) ||
        LogonReply[kLinkStatus] != 0) {
      result = IPC_NOSERVER;
      break;
    }
    NoteServiceAnswered();  // accepted: the service is there and lets us in
    NodeCountStore() = 0;
    RoundTripStore()[0] = elapsed;
    std::memcpy(Nodes[0], LogonReply + kLinkPayload, kNodeRecordSize);

    bool redirected = false;
    switch (Nodes[0][kNodeRole]) {
      case 2:  // served by the server the record names
        FieldText(Nodes[0], kNodeServerAddress, target);
        CopyField(NodesStore()[0], kNodeAddress, kNodeAddressSize, ThisHostAddressStore(), sizeof ThisHostAddressStore());
        TheLogonRole = 3;
        redirected = true;
        break;
      case 1: {  // server of a group
        NodeCountStore() = 1;
        TheLogonRole = 2;
        char server[kNodeAddressSize + 1];
        FieldText(Nodes[0], kNodeAddress, server);
        result = EnumerateGroupHosts(server);
        break;
      }
      default:  // stands alone
        NodeCountStore() = 1;
        TheLogonRole = 1;
        break;
    }
    SetAgentUpsRole(LogonRole);
    if (!redirected) break;
  }
  if (result == 0 && NodeCount == 0) result = IPC_NOSERVER;
  return result;
}

int EnumerateGroupHosts(const char* serverAddress) {
  const char* server = serverAddress != nullptr ? serverAddress : "";
  for (int index = 0; index < kMaxNodes && NodeCount < kMaxNodes; ++index) {
    CollectIPCReplies();
    ServeSession();
    SendGroupHostRequest(server, index);
    if (!AwaitAnswer(kGroupIndexLimit, WantedAnswer{CMD_GROUP_HOST, index, server}, true, nullptr) ||
        LogonReply[kLinkStatus] != 0)
      continue;
    const uint8_t* entry = LogonReply + kLinkPayload;
    if (entry[kGroupHostPresentAt] == 0) continue;
    char host[kGroupHostAddressSize + 1];
    CopyField(entry, kGroupHostAddressAt, kGroupHostAddressSize, host, sizeof host);

    SendLogon(host);
    if (!AwaitAnswer(RoundTrip[0] + kLogonLimit, WantedAnswer{CMD_LOGON, -1, host}, false, nullptr) ||
        LogonReply[kLinkStatus] != 0)
      continue;
    const uint8_t* record = LogonReply + kLinkPayload;
    char memberAddress[kNodeAddressSize + 1];
    FieldText(record, kNodeAddress, memberAddress);
    if (!FieldEquals(record, kNodeServerAddress, kNodeServerAddressSize, server) ||
        FindNode(memberAddress) >= 0)
      continue;
    if (NodeCount >= kMaxNodes || Nodes[NodeCount] == nullptr) break;
    std::memcpy(Nodes[NodeCount], record, kNodeRecordSize);
    if (ThisHostAddress[0] != 0 && std::strcmp(memberAddress, ThisHostAddress) == 0)
      ThisHostIndexStore() = NodeCountStore();
    ++NodeCountStore();
  }
  return 0;
}
