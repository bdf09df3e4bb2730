// zelsim: a UPS management service for tests and demonstrations. One process
// serves several hosts, each on its own IPv4 address at the service port, and
// optionally one of them on the UNIX service socket; `zelsimctl` changes their
// data and behaviour while it runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/settings.h"
#include "upslink/endpoints.h"
#include "upslink/message.h"
#include "sim_core.h"

namespace {

// The same path is the default in main and is printed by Usage, so changing it here keeps the help
// text right.
constexpr const char* kDefaultControlPath = "/tmp/zelsim.ctl";
constexpr int kDrainPerWakeup = 64;      // datagrams read from one socket before looking at the others
constexpr int kControlTimeoutSeconds = 2;

bool Verbose = false;
timespec StartTime{};  // log lines show the seconds since the start

// bind creates the file but nothing stops another process from replacing it later. The device and
// inode pair identifies the file itself, so RemoveOwned can tell our socket from a newer one under
// the same name.
struct OwnedPath {          // a socket path we created, removed only if still ours
  char path[sizeof(sockaddr_un::sun_path)];
  dev_t device;
  ino_t inode;
  bool owned;
};

// The attribute makes the compiler check the arguments against the format string. It needs this
// separate declaration because GCC does not accept it in this position on a function definition.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  if (!Verbose) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond difference may be negative, and the sum still comes out right: from 3.9 s to
  // 5.1 s the parts are 2 and -0.8, giving 1.2.
  const double seconds = static_cast<double>(now.tv_sec - StartTime.tv_sec) +
                         static_cast<double>(now.tv_nsec - StartTime.tv_nsec) / 1e9;
  va_list args;
  va_start(args, format);
  std::fprintf(stderr, "zelsim: [%9.3f] ", seconds);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

void Usage() {
  std::fprintf(stderr,
               "usage: zelsim [-v] [--control PATH] [--settings PATH] CONFIG\n"
               "  CONFIG           the hosts to simulate (see zelsim.example.conf)\n"
               "  --control PATH   control socket for zelsimctl (default %s)\n"
               "  --settings PATH  settings file with the credential keys\n"
               "                   (default: zelagent.conf beside this program)\n"
               "  -v               log every datagram and control command to stderr\n",
               kDefaultControlPath);
}

// servent keeps s_port in network order inside an int, hence the narrowing before ntohs. A system
// without a ux7/udp entry in its services database gets kDefaultServicePort.
uint16_t ServicePortHostOrder() {
  const servent* entry = getservbyname("ux7", "udp");
  return entry != nullptr ? ntohs(static_cast<uint16_t>(entry->s_port)) : kDefaultServicePort;
}

bool DefaultSettingsPath(char* out, std::size_t size) {
  char exe[PATH_MAX];
  // readlink does not terminate its result, so one byte is held back for the zero written below.
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return false;
  exe[length] = '\0';
  char* slash = std::strrchr(exe, '/');
  if (slash == nullptr) return false;
  *slash = '\0';
  // snprintf returns the length it wanted to write, so a value of size or more means the path was
  // cut off and must not be used.
  const int used = std::snprintf(out, size, "%s/zelagent.conf", exe);
  return used > 0 && static_cast<std::size_t>(used) < size;
}

// Returns false when the path and its terminating zero do not both fit in sun_path. The address
// then has its family set but an empty path, so a caller has to check the result before binding.
bool MakeUnixAddress(const char* path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address->sun_path) return false;
  std::strcpy(address->sun_path, path);
  return true;
}

// Clears the way for binding a socket at `path`: a stale socket left by an
// earlier run is removed; a live one, or anything that is not a socket, stops us.
bool PreparePath(const char* path, int type) {
  // lstat looks at the name itself, so a symbolic link counts as something that is not a socket
  // and is left alone. A missing path is the normal case and needs no clearing.
  struct stat info {};
  if (lstat(path, &info) != 0) return errno == ENOENT;
  if (!S_ISSOCK(info.st_mode)) {
    std::fprintf(stderr, "zelsim: %s exists and is not a socket\n", path);
    return false;
  }
  sockaddr_un address;
  // The result can be ignored because BindUnix has already put the same path through this
  // function.
  MakeUnixAddress(path, &address);
  const int probe = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  // Connecting tells a stale socket from a live one: a socket file nobody holds open gives
  // ECONNREFUSED, and ENOENT means it vanished since lstat. Other errors count as live, so a file
  // we merely lack permission to connect to is not deleted. The probe must have the same type as
  // the socket sought, since a mismatch also fails and would read as live.
  const bool live = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
                    (errno != ECONNREFUSED && errno != ENOENT);
  close(probe);
  if (live) {
    std::fprintf(stderr, "zelsim: %s is in use by another process\n", path);
    return false;
  }
  return unlink(path) == 0 || errno == ENOENT;
}

// Returns the bound non-blocking descriptor, or -1 after a failure. The caller owns the descriptor
// and passes `owned` to RemoveOwned at exit; it must arrive zeroed, because it is filled in only
// after a successful bind.
int BindUnix(const char* path, int type, mode_t umaskBits, OwnedPath* owned) {
  sockaddr_un address;
  if (!MakeUnixAddress(path, &address)) {
    std::fprintf(stderr, "zelsim: socket path too long: %s\n", path);
    return -1;
  }
  if (!PreparePath(path, type)) return -1;
  const int fd = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "zelsim: socket: %s\n", std::strerror(errno));
    return -1;
  }
  // bind takes the mode of the socket file from the umask, so setting it beforehand leaves no
  // moment with wider permissions. The umask belongs to the whole process and is put back at once,
  // with bind's errno saved first for the message.
  const mode_t old = umask(umaskBits);
  const int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int bind_error = errno;
  umask(old);
  if (bound != 0) {
    std::fprintf(stderr, "zelsim: cannot bind %s: %s\n", path, std::strerror(bind_error));
    close(fd);
    return -1;
  }
  struct stat info {};
  if (lstat(path, &info) == 0) {
    // The copy fits because MakeUnixAddress has accepted this path for an array of the same size.
    std::strcpy(owned->path, path);
    owned->device = info.st_dev;
    owned->inode = info.st_ino;
    owned->owned = true;
  }
  return fd;
}

// Does nothing for a record that was never filled in, so main can call it on each exit path after
// the sockets are set up, including a failed start.
void RemoveOwned(const OwnedPath& owned) {
  struct stat info {};
  if (owned.owned && lstat(owned.path, &info) == 0 && info.st_dev == owned.device &&
      info.st_ino == owned.inode)
    unlink(owned.path);
}

// Binding to the host's own address is what tells hosts apart: the kernel sorts the datagrams, and
// the index of the socket's poll slot names the host. address_net is already in network order,
// while the port is not.
int BindHost(const SimHost& host, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "zelsim: socket: %s\n", std::strerror(errno));
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = host.address_net;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "zelsim: cannot bind %s:%u: %s\n", host.address, port,
                 std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// Returns the caller's buffer so that the result can be used directly as a log argument. Codes
// without a name show a question mark, as in 0x07(?).
const char* DescribeCommand(uint8_t code, char* buffer, std::size_t size) {
  const char* name = SimCommandName(code);
  std::snprintf(buffer, size, "0x%02x(%s)", code, name != nullptr ? name : "?");
  return buffer;
}

// Reads what is waiting on one service socket and answers each datagram.
void ServeSocket(SimConfig& config, int fd, int hostIndex, bool unixSocket) {
  // Both buffers are reused by later calls, which works because one thread serves all sockets in
  // turn.
  static uint8_t datagram[kLinkMessageSize];
  static uint8_t reply[kLinkMessageSize];
  const SimHost& host = config.hosts[hostIndex];
  // Datagrams left after the last round are not lost: ppoll reports the socket as readable again
  // on the next pass, once the other sockets have had their turn.
  for (int round = 0; round < kDrainPerWakeup; ++round) {
    sockaddr_storage from{};
    // recvfrom overwrites this with the actual address length, so it has to start at the full size
    // again for each datagram.
    socklen_t from_length = sizeof from;
    // MSG_TRUNC gives the datagram's real length, so oversized ones are seen.
    const ssize_t length = recvfrom(fd, datagram, sizeof datagram, MSG_TRUNC | MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &from_length);
    // An empty queue is the usual way out of the loop. A length of zero is not an error but an
    // empty datagram, and goes on to be counted as malformed.
    if (length < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        Log("%s: receive failed: %s", host.address, std::strerror(errno));
      return;
    }
    char sender[128] = "?";
    if (unixSocket) {
      const auto* un = reinterpret_cast<const sockaddr_un*>(&from);
      // The address length limits the print because the kernel need not terminate sun_path.
      if (from_length > offsetof(sockaddr_un, sun_path) && un->sun_path[0] != '\0')
        std::snprintf(sender, sizeof sender, "%.*s",
                      static_cast<int>(from_length - offsetof(sockaddr_un, sun_path)),
                      un->sun_path);
      else std::snprintf(sender, sizeof sender, "(unnamed)");
    } else {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
      char text[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      std::snprintf(sender, sizeof sender, "%s:%u", text, ntohs(in->sin_port));
    }
    // This can exceed the buffer when the datagram was cut short. SimAnswerRequest compares it
    // with kLinkMessageSize before it reads any byte, which keeps such a datagram from being taken
    // for a whole one.
    const std::size_t size = static_cast<std::size_t>(length);
    const int answer = SimAnswerRequest(config, hostIndex, datagram, size, reply);
    char command[32];
    // A datagram below three bytes has no command byte of its own, and the static buffer would
    // show one from an earlier datagram.
    DescribeCommand(size >= 3 ? datagram[kLinkCommand] : 0, command, sizeof command);
    if (answer < 0) {
      Log("%s%s <- %s len=%zd cmd=%s: no answer", host.address, unixSocket ? " (unix)" : "",
          sender, length, command);
      continue;
    }
    // This comes after SimAnswerRequest, so a request that cannot be answered is still counted and
    // still has its effect on the host.
    if (unixSocket && std::strcmp(sender, "(unnamed)") == 0) {
      Log("%s (unix) <- unnamed sender: cannot answer", host.address);
      continue;
    }
    // The answer may be zero bytes long, since one of the garbage answers is an empty datagram;
    // only a negative value means that nothing is sent.
    const ssize_t sent = sendto(fd, reply, static_cast<std::size_t>(answer),
                                MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from),
                                from_length);
    if (sent < 0)
      Log("%s: answer to %s failed: %s", host.address, sender, std::strerror(errno));
    else if (host.garbage)
      Log("%s%s <- %s cmd=%s: garbage len=%d", host.address, unixSocket ? " (unix)" : "",
          sender, command, answer);
    else
      Log("%s%s <- %s cmd=%s: status=%u", host.address, unixSocket ? " (unix)" : "", sender,
          command, reply[kLinkStatus]);
  }
}

// One control connection: a line in, the answer out, then closed.
// Returns true when the simulator is to stop.
bool ServeControl(SimConfig& config, int listener) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  // While a control client is being served no host is answered, so a stalled client must not block
  // forever. The limit applies to each recv and send, and an expired one ends that transfer.
  const timeval timeout{kControlTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // accept4 does not pass on the listener's O_NONBLOCK; make sure it is clear.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  // There is room for kSimLineMax characters, the newline and the terminating zero. A line that
  // fills the buffer without a newline leaves `complete` false and is answered with an error.
  char line[kSimLineMax + 2];
  std::size_t used = 0;
  bool complete = false;
  while (used < sizeof line - 1) {
    const ssize_t got = recv(fd, line + used, sizeof line - 1 - used, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      complete = got == 0;  // end of stream ends the line too
      break;
    }
    const void* end = std::memchr(line + used, '\n', static_cast<std::size_t>(got));
    used += static_cast<std::size_t>(got);
    if (end != nullptr) {
      // Anything after the first newline is dropped: for "show\nquit\n" this gives 4, and only
      // "show" is run.
      used = static_cast<std::size_t>(static_cast<const char*>(end) - line);
      complete = true;
      break;
    }
  }
  static SimControlResult result;
  bool quit = false;
  if (!complete) {
    static const char kTooLong[] = "error control line too long or not finished\n";
    send(fd, kTooLong, sizeof kTooLong - 1, MSG_NOSIGNAL);
  } else if (std::memchr(line, '\0', used) != nullptr) {
    static const char kBinary[] = "error zero byte in control line\n";
    send(fd, kBinary, sizeof kBinary - 1, MSG_NOSIGNAL);
  } else {
    // This overwrites the newline, or the byte after the last one received. The index stays in
    // range because reading stops one byte short of the array's end.
    line[used] = '\0';
    if (used > 0 && line[used - 1] == '\r') line[used - 1] = '\0';
    SimControl(config, line, &result);
    // Tests poll `show` all the time; only commands that change something are logged.
    const bool read_only = std::strncmp(line, "show", 4) == 0 ||
                           std::strncmp(line, "hosts", 5) == 0 || std::strncmp(line, "help", 4) == 0;
    // A read-only command is logged as well when its answer does not begin with 'o'.
    if (!read_only || result.text[0] != 'o')
      Log("control: %s -> %.*s", line, static_cast<int>(std::strcspn(result.text, "\n")),
          result.text);
    std::size_t sent = 0;
    // send may take only part of a long answer, so the loop goes on from where it stopped. A
    // timeout or a closed peer ends it, and a quit command still takes effect.
    while (sent < result.length) {
      const ssize_t n = send(fd, result.text + sent, result.length - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    quit = result.quit;
  }
  close(fd);
  return quit;
}

// The handler only stores the number, because little else is allowed in a signal handler. The main
// loop does the actual stopping.
volatile sig_atomic_t StopSignal = 0;
void OnStopSignal(int signal) { StopSignal = signal; }

}  // namespace

int main(int argc, char** argv) {
  clock_gettime(CLOCK_MONOTONIC, &StartTime);
  const char* control_path = kDefaultControlPath;
  const char* settings_path = nullptr;
  const char* config_path = nullptr;
  // An option that lacks its value matches no branch that takes one and, like a second CONFIG,
  // ends in the usage text and exit code 2.
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-v") == 0) Verbose = true;
    else if (std::strcmp(arg, "--control") == 0 && i + 1 < argc) control_path = argv[++i];
    else if (std::strcmp(arg, "--settings") == 0 && i + 1 < argc) settings_path = argv[++i];
    else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      Usage();
      return 0;
    } else if (arg[0] != '-' && config_path == nullptr) config_path = arg;
    else {
      Usage();
      return 2;
    }
  }
  if (config_path == nullptr) {
    Usage();
    return 2;
  }

  char default_settings[PATH_MAX];
  // A settings file named on the command line must load, while a missing default one only gives a
  // warning.
  if (settings_path != nullptr) {
    if (!LoadDaemonSettings(settings_path)) {
      std::fprintf(stderr, "zelsim: cannot read settings file %s\n", settings_path);
      return 1;
    }
  } else if (!DefaultSettingsPath(default_settings, sizeof default_settings) ||
             !LoadDaemonSettings(default_settings)) {
    std::fprintf(stderr,
                 "zelsim: warning: no settings file beside the program; logon credentials "
                 "are read with both keys 0\n");
  }

  auto config = std::make_unique<SimConfig>();
  char error[512];
  if (!LoadSimConfig(config_path, ServicePortHostOrder(), config.get(), error, sizeof error)) {
    std::fprintf(stderr, "zelsim: %s\n", error);
    return 1;
  }

  // Stop signals are taken only inside ppoll, so none is lost between checks.
  sigset_t stop_signals, wait_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
  // The wait mask starts as the mask inherited from the parent process, which may already block
  // these signals; removing them ensures that ppoll can be interrupted.
  sigdelset(&wait_mask, SIGTERM);
  sigdelset(&wait_mask, SIGINT);
  sigdelset(&wait_mask, SIGHUP);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // pollfd slots: 0 control listener, 1 UNIX service socket (or -1), then one per host.
  const int host_count = config->host_count;
  auto fds = std::make_unique<pollfd[]>(static_cast<std::size_t>(host_count) + 2);
  // poll skips negative descriptors and reports no events for them, so unused slots need no
  // special case in the loop below.
  for (int i = 0; i < host_count + 2; ++i) fds[i] = pollfd{-1, POLLIN, 0};
  OwnedPath control_owned{}, unix_owned{};
  int status = 0;

  for (int i = 0; i < host_count && status == 0; ++i) {
    fds[i + 2].fd = BindHost(config->hosts[i], config->port);
    if (fds[i + 2].fd < 0) status = 1;
  }
  if (status == 0 && config->unix_host >= 0) {
    // With no umask bits the socket file is open to all users, as clients may run under any
    // account. The control socket below gets 077, which leaves access to its owner alone.
    fds[1].fd = BindUnix(config->unix_path, SOCK_DGRAM, 0, &unix_owned);
    if (fds[1].fd < 0) status = 1;
  }
  // The control socket comes last: once zelsimctl gets through, every host is served.
  if (status == 0) {
    fds[0].fd = BindUnix(control_path, SOCK_STREAM, 077, &control_owned);
    if (fds[0].fd < 0 || listen(fds[0].fd, 8) != 0) status = 1;
  }
  if (status == 0)
    Log("serving %d host(s) on port %u%s%s, control %s", host_count, config->port,
        config->unix_host >= 0 ? ", unix " : "", config->unix_host >= 0 ? config->unix_path : "",
        control_path);

  while (status == 0 && StopSignal == 0) {
    // The signal mask is swapped and the wait begun in one step. A signal that came while requests
    // were being served is still pending and is delivered here; the handler runs, ppoll fails with
    // EINTR, and the loop condition sees StopSignal.
    const int ready = ppoll(fds.get(), static_cast<nfds_t>(host_count) + 2, nullptr, &wait_mask);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "zelsim: poll: %s\n", std::strerror(errno));
      status = 1;
      break;
    }
    for (int i = 0; i < host_count; ++i)
      if (fds[i + 2].revents != 0) ServeSocket(*config, fds[i + 2].fd, i, false);
    if (fds[1].revents != 0) ServeSocket(*config, fds[1].fd, config->unix_host, true);
    // Control comes last, so datagrams served in this pass are answered with the data as it was
    // before the command. A quit command leaves `status` at 0.
    if (fds[0].revents != 0 && ServeControl(*config, fds[0].fd)) break;
  }
  if (StopSignal != 0) Log("stopping on signal %d", static_cast<int>(StopSignal));

  // Failed starts come through here too, so whatever was opened before the failure is closed and
  // its socket file removed.
  for (int i = 0; i < host_count + 2; ++i)
    if (fds[i].fd >= 0) close(fds[i].fd);
  RemoveOwned(control_owned);
  RemoveOwned(unix_owned);
  return status;
}
