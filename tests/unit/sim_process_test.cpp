// The zelsim and zelsimctl programs themselves: sockets, control, signals and
// clean-up. Skipped when the programs have not been built beside the tests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "sim_test_support.h"

namespace {

using Datagram = std::array<uint8_t, 512>;

std::string BuiltProgram(const char* name) {
  char exe[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return "";
  exe[length] = '\0';
  const std::filesystem::path path =
      std::filesystem::path(exe).parent_path().parent_path() / name;
  return access(path.c_str(), X_OK) == 0 ? path.string() : "";
}

bool PathExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// Waits up to `ms` for the child to end; its wait status, or -1 if it runs on.
int WaitExit(pid_t pid, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

struct RunResult {
  int exit_code;  // -1 when it did not end normally
  std::string out, err;
};

// Starts a program with stdout and stderr into the given files.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

class SimProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = BuiltProgram("zelsim");
    ctl_ = BuiltProgram("zelsimctl");
    if (sim_.empty() || ctl_.empty()) GTEST_SKIP() << "zelsim/zelsimctl not built";
    char name[] = "/tmp/zelsim_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    control_ = dir_ + "/ctl";
    std::ofstream(dir_ + "/settings") << "credential_index_key = 0x11\ncredential_mask_key = 7\n";
    port_ = FreePort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (pid_ > 0 && WaitExit(pid_, 0) == -1) {
      kill(pid_, SIGKILL);
      WaitExit(pid_, 2000);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A UDP port free on both test addresses right now.
  static uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
    socklen_t length = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      close(fd);
      return 0;
    }
    close(fd);
    return ntohs(a.sin_port);
  }

  void WriteConfig(const std::string& text) { std::ofstream(dir_ + "/sim.conf") << text; }

  // Starts zelsim and waits until its control socket takes connections.
  bool Start() {
    pid_ = Spawn({sim_, "--control", control_, "--settings", dir_ + "/settings", dir_ + "/sim.conf"},
                 dir_ + "/sim.out", dir_ + "/sim.err");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Ctl({"hosts"}).exit_code == 0) return true;
      if (WaitExit(pid_, 0) != -1) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  RunResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {ctl_, "--control", control_});
    const pid_t pid = Spawn(args, dir_ + "/ctl.out", dir_ + "/ctl.err");
    const int status = WaitExit(pid, 10000);
    RunResult result{status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, "", ""};
    std::ifstream out(dir_ + "/ctl.out"), err(dir_ + "/ctl.err");
    result.out.assign(std::istreambuf_iterator<char>(out), {});
    result.err.assign(std::istreambuf_iterator<char>(err), {});
    return result;
  }

  std::string Stderr() {
    std::ifstream in(dir_ + "/sim.err");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string sim_, ctl_, dir_, control_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Waits up to 2 s for one datagram; its length, or -1.
ssize_t Receive(int fd, uint8_t* buffer, std::size_t size, sockaddr* from, socklen_t* fromLength) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, 2000) != 1) return -1;
  return recvfrom(fd, buffer, size, 0, from, fromLength);
}

TEST_F(SimProcess, ServesEachHostFromItsOwnAddressAndStopsCleanly) {
  const std::string unix_path = dir_ + "/s.ux7";
  WriteConfig("port = " + std::to_string(port_) + "\nunix_path = " + unix_path +
              "\n[host 127.0.0.2]\nunix = yes\nrole = 1\n[host 127.0.0.3]\nstatus = 2 1\n");
  ASSERT_TRUE(Start()) << Stderr();

  // UDP: junk first, then a request; only the request is answered, from the
  // host's address and the service port.
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  inet_pton(AF_INET, "127.0.0.3", &to.sin_addr);
  const uint8_t junk[700] = {0xFE, 0, 2};
  for (const std::size_t size : {std::size_t{1}, std::size_t{700}, std::size_t{0}})
    sendto(udp, junk, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const Datagram request = SimRequest(2);
  ASSERT_EQ(sendto(udp, request.data(), 512, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 512);
  uint8_t reply[1024];
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  ASSERT_EQ(Receive(udp, reply, sizeof reply, reinterpret_cast<sockaddr*>(&from), &from_length), 512);
  EXPECT_EQ(from.sin_addr.s_addr, to.sin_addr.s_addr);
  EXPECT_EQ(ntohs(from.sin_port), port_);
  EXPECT_EQ(reply[2], 2);
  EXPECT_EQ(reply[3 + 2], 1);
  close(udp);

  // UNIX: the answer goes back to the sender's path.
  const int local = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un own{}, service{};
  own.sun_family = service.sun_family = AF_UNIX;
  std::snprintf(own.sun_path, sizeof own.sun_path, "%s/client", dir_.c_str());
  std::snprintf(service.sun_path, sizeof service.sun_path, "%s", unix_path.c_str());
  ASSERT_EQ(bind(local, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
  const Datagram logon = SimRequest('T');
  ASSERT_EQ(sendto(local, logon.data(), 512, 0, reinterpret_cast<sockaddr*>(&service), sizeof service), 512);
  ASSERT_EQ(Receive(local, reply, sizeof reply, nullptr, nullptr), 512);
  EXPECT_EQ(reply[2], 'T');
  EXPECT_EQ(reply[3 + 101], 1);  // host 127.0.0.2's record
  close(local);

  RunResult shown = Ctl({"show", "127.0.0.3"});
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_EQ(SimValue(shown.out, "count.status"), "1");
  EXPECT_EQ(SimValue(shown.out, "malformed"), "3");
  EXPECT_EQ(SimValue(Ctl({"show", "127.0.0.2"}).out, "count.logon"), "1");
  const RunResult refused = Ctl({"set-byte", "127.0.0.3", "100", "1"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.out.compare(0, 6, "error "), 0) << refused.out;

  struct stat info {};
  ASSERT_EQ(stat(control_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);  // the control socket is its owner's alone

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  const int status = WaitExit(pid_, 5000);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  pid_ = -1;
  EXPECT_FALSE(PathExists(control_));
  EXPECT_FALSE(PathExists(unix_path));
}

TEST_F(SimProcess, QuitRefusalsAndStaleSockets) {
  WriteConfig("port = " + std::to_string(port_) + "\n[host 127.0.0.3]\nrole = x\n");
  pid_ = Spawn({sim_, "--control", control_, "--settings", dir_ + "/settings", dir_ + "/sim.conf"},
               dir_ + "/sim.out", dir_ + "/sim.err");
  int status = WaitExit(pid_, 5000);
  pid_ = -1;
  ASSERT_TRUE(status != -1 && WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(Stderr().find("sim.conf: line 3: role: expected 0..255"), std::string::npos) << Stderr();
  EXPECT_FALSE(PathExists(control_));

  const RunResult unreachable = Ctl({"hosts"});
  EXPECT_EQ(unreachable.exit_code, 1);
  EXPECT_NE(unreachable.err.find("cannot reach"), std::string::npos);

  // A socket left behind by a killed run is taken over; a second live
  // simulator on the same control path is refused.
  WriteConfig("port = " + std::to_string(port_) + "\n[host 127.0.0.3]\n");
  ASSERT_TRUE(Start()) << Stderr();
  kill(pid_, SIGKILL);
  WaitExit(pid_, 5000);
  ASSERT_TRUE(PathExists(control_));
  ASSERT_TRUE(Start()) << Stderr();
  std::ofstream(dir_ + "/sim2.conf") << "port = " << FreePort() << "\n[host 127.0.0.3]\n";
  const pid_t second = Spawn({sim_, "--control", control_, "--settings", dir_ + "/settings",
                              dir_ + "/sim2.conf"}, dir_ + "/sim2.out", dir_ + "/sim2.err");
  status = WaitExit(second, 5000);
  ASSERT_TRUE(status != -1 && WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream second_err(dir_ + "/sim2.err");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(second_err), {}).find("in use by another process"),
            std::string::npos);

  EXPECT_EQ(Ctl({"quit"}).exit_code, 0);
  status = WaitExit(pid_, 5000);
  pid_ = -1;
  ASSERT_TRUE(status != -1 && WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(PathExists(control_));
}

}  // namespace
