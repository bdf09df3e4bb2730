// Which replies from this host are believed: the owner of the UDP socket at
// the sender's address and port, the credentials of a UNIX datagram.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "upslink/sender_trust.h"
#include "link_fake_service.h"
#include "upslink/link_test_seam.h"

namespace {

// Serves as both user and group id of the foreign processes below.
constexpr uid_t kOtherUid = 65534;

struct TableRow {
  const char* name;
  bool v6;
  const char* line;
  bool parses;
  const char* address;  // dotted, when it parses
  uint16_t port;
  uint32_t uid;
};

TEST(IpcSenderTrust, ReadsTheSocketTablesLines) {
  // The address column is the 32-bit word printed in hex on a little-endian host: 0200007F stands
  // for the bytes 7F 00 00 02. The port is plain hex, 0BFD being 3069, and 10000 is one more than
  // 16 bits hold. A v6 line parses when it is the wildcard or a mapped v4 address; the v6 loopback
  // has no v4 form and is turned down.
  const TableRow rows[] = {
      {"v4 bound", false,
       " 7207: 0200007F:0BFD 00000000:0000 07 00000000:00000000 00:00000000 00000000  65534"
       "        0 988986 2 000000005a85eff7 0",
       true, "127.0.0.2", 3069, 65534},
      {"v4 wildcard", false,
       "   12: 00000000:0BFD 00000000:0000 07 00000000:00000000 00:00000000 00000000     0"
       "        0 1 2 0000000000000000 0",
       true, "0.0.0.0", 3069, 0},
      {"heading", false,
       "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid",
       false, nullptr, 0, 0},
      {"v4 cut short", false, " 7207: 0200007F:0BFD 00000000:0000 07", false, nullptr, 0, 0},
      {"v4 bad address", false,
       " 1: 0200007G:0BFD 00000000:0000 07 00000000:00000000 00:00000000 00000000 0 0 1",
       false, nullptr, 0, 0},
      {"v4 port too big", false,
       " 1: 0200007F:10000 00000000:0000 07 00000000:00000000 00:00000000 00000000 0 0 1",
       false, nullptr, 0, 0},
      {"v4 uid not a number", false,
       " 1: 0200007F:0BFD 00000000:0000 07 00000000:00000000 00:00000000 00000000 x 0 1",
       false, nullptr, 0, 0},
      {"v6 mapped", true,
       " 7207: 0000000000000000FFFF00000200007F:0BFD 00000000000000000000000000000000:0000 07 "
       "00000000:00000000 00:00000000 00000000   1000        0 988986 2 000000005a85eff7 0",
       true, "127.0.0.2", 3069, 1000},
      {"v6 wildcard", true,
       " 7208: 00000000000000000000000000000000:0BFD 00000000000000000000000000000000:0000 07 "
       "00000000:00000000 00:00000000 00000000     0        0 988985 2 000000007403938c 0",
       true, "0.0.0.0", 3069, 0},
      {"v6 own address", true,
       " 7209: 00000000000000000000000001000000:0BFD 00000000000000000000000000000000:0000 07 "
       "00000000:00000000 00:00000000 00000000     0        0 988985 2 000000007403938c 0",
       false, nullptr, 0, 0},
  };
  for (const TableRow& row : rows) {
    SCOPED_TRACE(row.name);
    UdpSocketEntry entry{};
    ASSERT_EQ(ParseUdpSocketLine(row.line, row.v6, &entry), row.parses);
    if (!row.parses) continue;
    // The address is compared in network byte order, the port in host byte order.
    EXPECT_EQ(entry.address, Ipv4(row.address, 0).sin_addr.s_addr);
    EXPECT_EQ(entry.port, row.port);
    EXPECT_EQ(entry.uid, row.uid);
  }
}

// A socket at 127.0.0.1 on a free port (or the one given), made by a process
// of another user; held until the object goes.
class ForeignSocket {
 public:
  // Two pipes link parent and child: ready carries the bound port back, hold keeps the child and
  // its socket alive. If a step fails, port() stays 0, which callers must check.
  explicit ForeignSocket(uint16_t wanted = 0) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      close(ready[0]);
      // The child has to drop its own copy of the write end, or its read below would never see end
      // of file.
      close(hold[1]);
      // The group goes first, because after setuid the process may no longer change it. Both
      // precede the socket, so the kernel records the new user as its owner.
      if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(1);
      UdpSocket s("127.0.0.1", wanted);
      uint16_t port = s.port;
      if (write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
      char c;
      (void)read(hold[0], &c, 1);  // until the parent closes its end
      _exit(0);
    }
    // Without this close, a child that exits before writing would leave the read below waiting for
    // ever instead of returning 0 bytes.
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    if (read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    close(ready[0]);
  }
  ~ForeignSocket() {
    // Closing the pipe is what lets the child exit, so it must come before the wait.
    if (hold_ >= 0) close(hold_);
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }
  uint16_t port() const { return port_; }

 private:
  pid_t child_ = -1;
  int hold_ = -1;
  uint16_t port_ = 0;
};

class IpcSenderTrustLink : public IpcLinkTest {
 protected:
  void TearDown() override {
    // The service uid and the remembered owner outlive a test, so both are cleared for the next
    // one.
    SetServiceUid(-1);
    ResetSenderTrust();
    IpcLinkTest::TearDown();
  }
};

TEST_F(IpcSenderTrustLink, LocalUdpSenderCountsOnlyWithABelievedOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user";
  LinkSender s{};

  // Root's own socket: believed.
  UdpSocket mine("127.0.0.1", 0);
  ASSERT_GE(mine.fd, 0);
  s.in = Ipv4("127.0.0.1", mine.port);
  EXPECT_TRUE(SenderTrusted(s));

  // Another user's socket: refused, until the settings name that user.
  ForeignSocket foreign;
  ASSERT_NE(foreign.port(), 0);
  s.in = Ipv4("127.0.0.1", foreign.port());
  // SenderIs also compares the sender's port with the service port, so the two must agree for the
  // owner to decide the result.
  ServicePortForTest() = s.in.sin_port;
  EXPECT_FALSE(SenderTrusted(s));
  EXPECT_FALSE(SenderIs(s, "127.0.0.1"));
  SetServiceUid(kOtherUid);
  // Drops the remembered look at this socket, so that the next check is made with the new uid.
  ResetSenderTrust();
  EXPECT_TRUE(SenderIs(s, "127.0.0.1"));

  // No socket at all on a local address and port: nobody to believe.
  SetServiceUid(-1);
  uint16_t unbound;
  {
    // Binding and closing a socket yields a port number that has just lost its owner.
    UdpSocket gone("127.0.0.1", 0);
    unbound = gone.port;
  }
  s.in = Ipv4("127.0.0.1", unbound);
  EXPECT_FALSE(SenderTrusted(s));

  // Another host's service is taken as before.
  s.in = Ipv4("192.0.2.7", foreign.port());
  // A sender on another host has no local socket to look up, so the foreign owner of the same port
  // number here has no bearing on it.
  EXPECT_TRUE(SenderTrusted(s));
  ServicePortForTest() = htons(kDefaultServicePort);
}

TEST(IpcSenderTrust, KernelNamesTheSocketThatOwnsAnAddress) {
  uint16_t port;
  {
    UdpSocket s("127.0.0.1", 0);
    ASSERT_GE(s.fd, 0);
    port = s.port;
    struct stat st{};
    ASSERT_EQ(fstat(s.fd, &st), 0);
    // The inode must be the one fstat reports for the descriptor. Once the socket is closed the
    // same lookup gives 0.
    EXPECT_EQ(OwningSocketInode(Ipv4("127.0.0.1", port).sin_addr.s_addr, htons(port)),
              static_cast<int64_t>(st.st_ino));
  }
  EXPECT_EQ(OwningSocketInode(Ipv4("127.0.0.1", port).sin_addr.s_addr, htons(port)), 0);
  ResetSenderTrust();
}

// The believed service stops and another user's program binds its port at
// once: that program's first reply is refused, within the hold of the
// earlier look.
TEST_F(IpcSenderTrustLink, NewOwnerOfTheAddressIsSeenAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user";
  LinkSender s{};
  uint16_t port;
  {
    // The inner scope closes this socket before the other user's process binds the same port.
    UdpSocket service("127.0.0.1", 0);
    ASSERT_GE(service.fd, 0);
    port = service.port;
    s.in = Ipv4("127.0.0.1", port);
    EXPECT_TRUE(SenderTrusted(s));
    EXPECT_TRUE(SenderTrusted(s));  // from the hold
  }
  ForeignSocket squatter(port);
  // Unless the child really got this port, the refusals below would prove nothing.
  ASSERT_EQ(squatter.port(), port);
  EXPECT_FALSE(SenderTrusted(s));
  EXPECT_FALSE(SenderTrusted(s));
}

TEST(IpcSenderTrust, ServiceUserByName) {
  char reason[160] = {};
  EXPECT_TRUE(SetServiceUser("root", reason, sizeof reason));
  // An empty name is accepted, while an unknown one is refused with a reason that quotes the
  // setting.
  EXPECT_TRUE(SetServiceUser("", reason, sizeof reason));
  EXPECT_FALSE(SetServiceUser("no-such-user-zel", reason, sizeof reason));
  EXPECT_NE(std::string(reason).find("service_user no-such-user-zel"), std::string::npos);
  SetServiceUid(-1);
}

// UNIX transport: the kernel's credentials come with each datagram.
TEST(IpcSenderTrustUnix, CredentialsComeWithEveryDatagram) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  // The module is closed and opened again so that it starts on the UNIX transport.
  CloseIPCModule();
  ForceUnixTransport(true);
  ASSERT_EQ(InitIPCModule(), 0);
  sockaddr_un own{};
  own.sun_family = AF_UNIX;
  std::snprintf(own.sun_path, sizeof own.sun_path, "%s", UnixOwnPath());
  // Sending to a UNIX datagram socket needs write permission on its path, which the other user
  // would otherwise lack.
  chmod(own.sun_path, 0777);

  // Sends one message from a child running as uid and reports through the exit status whether all
  // 512 bytes went out. It returns after the child has ended, so the datagram is already queued
  // for the receive that does not wait.
  auto sendAs = [&](uid_t uid) {
    const pid_t child = fork();
    if (child == 0) {
      if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(1);
      const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
      Message m = MakeMessage(CMD_STATUS_VECTOR);
      _exit(sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&own), sizeof own) ==
                    512
                ? 0
                : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  Message buffer{};
  LinkSender from{};
  ASSERT_TRUE(sendAs(kOtherUid));
  ASSERT_EQ(ReceiveLinkMessageNow(RequestEndpoint, buffer.data(), &from), 1);
  EXPECT_TRUE(from.credentials);
  EXPECT_EQ(from.uid, kOtherUid);
  // Credentials travel with the datagram, so the same LinkSender is judged anew once the service
  // uid changes, with no reset between.
  EXPECT_FALSE(SenderTrusted(from));
  SetServiceUid(kOtherUid);
  EXPECT_TRUE(SenderTrusted(from));
  // Back to no configured user, so root's datagram below has to be believed on its own account.
  SetServiceUid(-1);

  ASSERT_TRUE(sendAs(0));
  ASSERT_EQ(ReceiveLinkMessageNow(RequestEndpoint, buffer.data(), &from), 1);
  EXPECT_TRUE(from.credentials);
  EXPECT_EQ(from.uid, 0u);
  EXPECT_TRUE(SenderTrusted(from));

  // The path is copied before the module closes, as it is still needed to remove the socket file.
  std::string path = UnixOwnPath();
  CloseIPCModule();
  unlink(path.c_str());
  ForceUnixTransport(false);
}

}  // namespace
