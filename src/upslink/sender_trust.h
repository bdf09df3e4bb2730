// Which UPS service on this host the daemon believes. Its port is not a
// privileged one, so any local user could bind the service's address first
// and answer in its place (a forged power failure starts the countdown):
// a reply from this host counts only when the socket it came from belongs to
// root or to the settings' service_user. A service on another host is taken
// as before; the protocol has no authentication of its own.
#pragma once
#include <cstdint>
#include <string_view>

struct LinkSender;

// Besides root, the user whose service is believed (-1: root only).
void SetServiceUid(int64_t uid);
// Resolves the settings' service_user ("" leaves root only); false, with the
// reason in the text, when no such user exists.
bool SetServiceUser(const char* name, char* reason, std::size_t reasonSize);

// Forgets every sender looked at (the link is set up afresh).
void ResetSenderTrust();

// True when a reply from this sender may be taken: a remote UDP sender; a
// local UDP sender whose address and port only sockets of a believed user
// hold; a UNIX sender whose credentials name a believed user. A refusal is
// reported once per sender and change of its owner. A UDP verdict is kept a
// few seconds, so the socket tables are not read for every datagram, but
// only while the kernel names the same socket as the owner of the address.
bool SenderTrusted(const LinkSender& sender);

// The inode of the UDP socket the kernel gives a datagram sent to this
// address and port (network byte order): 0 none, -1 the kernel cannot say.
int64_t OwningSocketInode(uint32_t address, uint16_t portNet);

// One line of /proc/net/udp (v6 false) or /proc/net/udp6: its local address
// (IPv4 in network byte order; for udp6, only a wildcard or an IPv4-mapped
// address is kept, else false), port (host order) and owner. False for the
// heading and anything that does not parse.
struct UdpSocketEntry {
  uint32_t address;  // network byte order; 0 the wildcard
  uint16_t port;
  uint32_t uid;
};
bool ParseUdpSocketLine(std::string_view line, bool v6, UdpSocketEntry* out);
