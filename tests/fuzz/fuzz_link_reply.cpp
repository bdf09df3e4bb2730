// Replies from the UPS service are outside input: byte-order conversion,
// matching against the request table and the record fields read from a
// logon answer must stay inside their buffers whatever arrives.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "upslink/endpoints.h"
#include "upslink/message.h"
#include "upslink/requests.h"
#include "upslink/tables.h"
#include "upslink/link_test_seam.h"

// The service on another host (an address kept for documentation): its
// replies are taken as they come. One on this host would be believed only
// with a socket of root's bound to its address, which the run has not.
constexpr char kServiceHost[] = "192.0.2.1";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    if (!AllocateNodes()) std::abort();
    std::memcpy(Nodes[0] + kNodeAddress, kServiceHost, sizeof kServiceHost);
    ServicePortForTest() = htons(kDefaultServicePort);
    return true;
  }();
  (void)ready;

  uint8_t message[kLinkMessageSize] = {};
  const size_t length = size < sizeof message ? size : sizeof message;
  std::memcpy(message, data, length);

  // Both host orders: converting twice gives back the message.
  uint8_t twice[kLinkMessageSize];
  std::memcpy(twice, message, sizeof twice);
  ConvertLinkMessageFor(twice, true);
  ConvertLinkMessageFor(twice, true);
  if (std::memcmp(twice, message, sizeof twice) != 0) std::abort();
  ConvertIPCMessage(message);

  // Pending slots with exact-size reply buffers, one for the message's own
  // command, so that a match copies into them.
  static const int kSizes[] = {0, 2, 147, 466, 504, 509};
  std::vector<std::vector<uint8_t>> buffers;
  ResetRequestTable();
  for (int i = 0; i < 6; ++i) {
    buffers.emplace_back(static_cast<size_t>(kSizes[i]) + 1);
    RequestSlot& s = RequestTableForTest()[i];
    s.InUse = true;
    s.Status = IPC_PENDING;
    s.Node = 0;
    s.Command = i == 0 ? message[kLinkCommand] : static_cast<uint8_t>(message[kLinkCommand] + i);
    s.ReplyBuffer = kSizes[i] > 0 ? buffers.back().data() : nullptr;
    s.ReplySize = kSizes[i];
  }
  LinkSender sender{};
  sender.in.sin_family = AF_INET;
  sender.in.sin_port = ServicePort;
  sender.in.sin_addr.s_addr = inet_addr(kServiceHost);
  MatchLinkReply(message, static_cast<int>(length), sender);
  MatchLinkReply(message, kLinkMessageSize, sender);

  // The payload taken as a node record: its texts may lack terminators.
  std::memcpy(Nodes[1], message + kLinkPayload, kNodeRecordSize);
  NodeCountForTest() = 2;
  char text[kNodeAddressSize + 1];
  CopyField(Nodes[1], kNodeAddress, kNodeAddressSize, text, sizeof text);
  if (FindNode(text) < 0) std::abort();  // record 0 or 1 holds it
  char server[kNodeServerAddressSize + 1];
  CopyField(Nodes[1], kNodeServerAddress, kNodeServerAddressSize, server, sizeof server);
  (void)FieldEquals(Nodes[1], kNodeServerAddress, kNodeServerAddressSize, server);
  NodeCountForTest() = 1;
  ResetRequestTable();
  return 0;
}
