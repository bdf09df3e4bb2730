// zelsimctl: sends one command to a running zelsim and prints its answer.
// Exit status: 0 answer "ok", 2 answer "error ...", 1 simulator not reachable
// or no answer, 64 bad usage.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kDefaultControlPath = "/tmp/zelsim.ctl";
constexpr int kAnswerTimeoutMs = 5000;

void Usage() {
  std::fprintf(stderr,
               "usage: zelsimctl [--control PATH] COMMAND [ARG...]\n"
               "  the control path may also come from ZELSIM_CONTROL (default %s)\n"
               "  `zelsimctl help` lists the simulator's commands\n",
               kDefaultControlPath);
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* control_path = std::getenv("ZELSIM_CONTROL");
  if (control_path == nullptr || control_path[0] == '\0') control_path = kDefaultControlPath;
  int first = 1;
  if (first < argc && std::strcmp(argv[first], "--control") == 0) {
    if (first + 1 >= argc) {
      Usage();
      return 64;
    }
    control_path = argv[first + 1];
    first += 2;
  }
  if (first >= argc || std::strcmp(argv[first], "-h") == 0 ||
      std::strcmp(argv[first], "--help") == 0) {
    Usage();
    return first >= argc ? 64 : 0;
  }

  std::string line;
  for (int i = first; i < argc; ++i) {
    if (std::strchr(argv[i], '\n') != nullptr) {
      std::fprintf(stderr, "zelsimctl: arguments must not hold line ends\n");
      return 64;
    }
    if (i > first) line += ' ';
    line += argv[i];
  }
  line += '\n';

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(control_path) >= sizeof address.sun_path) {
    std::fprintf(stderr, "zelsimctl: control path too long: %s\n", control_path);
    return 1;
  }
  std::strcpy(address.sun_path, control_path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "zelsimctl: cannot reach the simulator at %s: %s\n", control_path,
                 std::strerror(errno));
    return 1;
  }
  if (!SendAll(fd, line.data(), line.size())) {
    std::fprintf(stderr, "zelsimctl: sending to %s failed: %s\n", control_path,
                 std::strerror(errno));
    close(fd);
    return 1;
  }
  shutdown(fd, SHUT_WR);

  std::string answer;
  char buffer[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int n = poll(&ready, 1, kAnswerTimeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "zelsimctl: no answer from %s\n", control_path);
      close(fd);
      return 1;
    }
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  if (answer.empty()) {
    std::fprintf(stderr, "zelsimctl: the simulator closed the connection without answering\n");
    return 1;
  }
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  std::fflush(stdout);
  return answer.compare(0, 3, "ok\n") == 0 ? 0 : 2;
}
