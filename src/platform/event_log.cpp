// The event log: formatting, masking and the level filter, and the send to
// the system log's socket that never waits for its reader.
#include "platform/event_log.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Turns each event into one masked line and hands it to this sink if set, else to the system log's
// socket. LogEvent filters, formats and cleans the line; Emit sends it, or puts it in a ring when
// the reader is busy or absent. Drain later empties the ring in order and then reports the dropped
// count, driven by the next line or by FlushEventLog. Socket, ring, count and retry time are
// shared globals without a lock, so calls belong on one thread.
void (*EventLogSink)(int priority, const char* line) = nullptr;

namespace {

constexpr std::size_t kLineStore = 1024;
constexpr std::size_t kMaxSecrets = 8;
// Shorter secrets are not masked: masking every "a" of a line would make the
// log unreadable and a one-letter community is no secret anyway.
constexpr std::size_t kShortestSecret = 3;
constexpr const char* kMask = "****";

// The header before the text: "<PRI>Mmm dd hh:mm:ss zelagent[PID]: ".
constexpr std::size_t kHeaderStore = 64;
// Enough for the header and a full line; Datagram cuts to this size, so its result fits a
// QueuedLine.
constexpr std::size_t kDatagramStore = kHeaderStore + kLineStore;
// After the reader did not take a line, the next try waits this long (no
// send per wait while it is stuck); one that is not there at all, longer.
constexpr int64_t kBusyRetryNs = 100'000'000;
constexpr int64_t kAbsentRetryNs = 1'000'000'000;

bool Opened = false;
int Level = LOG_INFO;
char SocketPath[sizeof(sockaddr_un::sun_path)] = "/dev/log";
int LogSocket = -1;

// The finished datagram is stored, not the bare text, so a line sent late still carries the time
// of its event.
struct QueuedLine {
  std::size_t length;
  char bytes[kDatagramStore];
};
QueuedLine Queue[kEventLogQueue];
std::size_t QueueHead = 0;
std::size_t QueueCount = 0;
uint64_t Dropped = 0;
// Monotonic time before which neither Emit nor FlushEventLog tries the queue again; 0 allows a try
// at once.
int64_t NextTryNs = 0;

// Busy and Absent leave the line worth keeping for a later try; Lost means this line will not go,
// so it is counted and skipped.
enum class SendResult { Sent, Busy, Absent, Lost };
std::array<const char*, kMaxSecrets> Secrets{};

struct LevelName {
  std::string_view name;
  int priority;
};
constexpr LevelName kLevelNames[] = {
    {"emerg", LOG_EMERG},     {"alert", LOG_ALERT},  {"crit", LOG_CRIT},
    {"err", LOG_ERR},         {"error", LOG_ERR},    {"warning", LOG_WARNING},
    {"warn", LOG_WARNING},    {"notice", LOG_NOTICE}, {"info", LOG_INFO},
    {"debug", LOG_DEBUG},
};

// The secret that begins at `at`, or none (its length then 0).
std::size_t SecretAt(const char* at) {
  // The longest match wins: with "abc" and "abcdef" registered, "abcdefg" gives 6. Taking the
  // shorter would leave "def" readable after the mask.
  std::size_t longest = 0;
  for (const char* secret : Secrets) {
    if (secret == nullptr) continue;
    const std::size_t length = strnlen(secret, kLineStore);
    if (length < kShortestSecret || length <= longest) continue;
    if (std::strncmp(at, secret, length) == 0) longest = length;
  }
  return longest;
}

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void CloseSocket() {
  if (LogSocket >= 0) close(LogSocket);
  LogSocket = -1;
}

bool ConnectSocket() {
  if (LogSocket >= 0) return true;
  // Non-blocking, so a stuck reader cannot hold the daemon; close-on-exec, so programs it starts
  // do not inherit the socket.
  LogSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (LogSocket < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, SocketPath, sizeof address.sun_path);
  // Connecting a datagram socket fixes its receiver, so send needs no address and fails when that
  // receiver has gone.
  if (connect(LogSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    CloseSocket();
    return false;
  }
  return true;
}

SendResult SendDatagram(const char* bytes, std::size_t length) {
  // A reader that went away (the log daemon restarted) is looked for anew once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!ConnectSocket()) return SendResult::Absent;
    const ssize_t sent = send(LogSocket, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return SendResult::Sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendResult::Busy;
    if (errno != ECONNREFUSED && errno != ENOTCONN && errno != ECONNRESET && errno != EPIPE &&
        errno != ENOENT)
      return SendResult::Lost;  // this line cannot go (too long, say); the next may
    // The old socket still points at the vanished reader, so it must be closed before the second
    // attempt can connect to the new one.
    CloseSocket();
  }
  return SendResult::Absent;
}

// A full ring refuses the new line and keeps the older ones. The length must not exceed
// kDatagramStore, as the copy does not check it.
void Enqueue(const char* bytes, std::size_t length) {
  if (QueueCount == kEventLogQueue) {
    ++Dropped;
    return;
  }
  QueuedLine& slot = Queue[(QueueHead + QueueCount) % kEventLogQueue];
  std::memcpy(slot.bytes, bytes, length);
  slot.length = length;
  ++QueueCount;
}

// The facility is fixed to daemon and other bits of the priority are masked off: a warning gives
// 24 + 4, written as <28>.
std::size_t Datagram(int priority, const char* line, char* out, std::size_t outSize) {
  return FormatSyslogDatagram(LOG_DAEMON | LOG_PRI(priority), std::time(nullptr),
                              static_cast<int>(getpid()), line, out, outSize);
}

// The queue from its head, as far as the reader takes it; then the count of
// what was dropped. False when the reader stopped taking.
bool Drain() {
  while (QueueCount > 0) {
    const QueuedLine& head = Queue[QueueHead];
    const SendResult result = SendDatagram(head.bytes, head.length);
    if (result == SendResult::Busy || result == SendResult::Absent) {
      // The head stays in the ring, so the same line is tried first next time.
      NextTryNs = NowNs() + (result == SendResult::Busy ? kBusyRetryNs : kAbsentRetryNs);
      return false;
    }
    // Counted but still removed below; otherwise one unsendable line would block those behind it.
    if (result == SendResult::Lost) ++Dropped;
    QueueHead = (QueueHead + 1) % kEventLogQueue;
    --QueueCount;
  }
  if (Dropped == 0) return true;
  // Built and sent directly, since going through LogEvent would lead back into Emit and Drain.
  char text[kLineStore];
  std::snprintf(text, sizeof text,
                "%llu log lines dropped: the system log did not take them in time",
                static_cast<unsigned long long>(Dropped));
  char datagram[kDatagramStore];
  const std::size_t length = Datagram(LOG_WARNING, text, datagram, sizeof datagram);
  const SendResult result = SendDatagram(datagram, length);
  // A count that is Lost is cleared too, or it would be tried again without end. Busy and Absent
  // keep it for the next drain.
  if (result == SendResult::Sent || result == SendResult::Lost) {
    Dropped = 0;
    return true;
  }
  NextTryNs = NowNs() + (result == SendResult::Busy ? kBusyRetryNs : kAbsentRetryNs);
  return false;
}

void Emit(int priority, const char* line) {
  char datagram[kDatagramStore];
  const std::size_t length = Datagram(priority, line, datagram, sizeof datagram);
  // Lines keep their order: nothing goes past a queued one.
  if (QueueCount > 0 || Dropped > 0) {
    // During the pause the line is queued without touching the socket. Once the pause is over, the
    // backlog must go completely before this line may be sent.
    if (NowNs() < NextTryNs || !Drain()) {
      Enqueue(datagram, length);
      return;
    }
  }
  const SendResult result = SendDatagram(datagram, length);
  if (result == SendResult::Busy || result == SendResult::Absent) {
    Enqueue(datagram, length);
    NextTryNs = NowNs() + (result == SendResult::Busy ? kBusyRetryNs : kAbsentRetryNs);
  } else if (result == SendResult::Lost) {
    ++Dropped;
  }
}

}  // namespace

std::size_t FormatSyslogDatagram(int facilityAndPriority, std::time_t when, int pid,
                                 const char* line, char* out, std::size_t outSize) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (outSize == 0) return 0;
  std::tm local{};
  localtime_r(&when, &local);
  // Keeps the index inside kMonths even if the conversion gave no usable month.
  const int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
  const int n = std::snprintf(out, outSize, "<%d>%s %2d %02d:%02d:%02d %s[%d]: %s",
                              facilityAndPriority, kMonths[month], local.tm_mday, local.tm_hour,
                              local.tm_min, local.tm_sec, kLogIdent, pid, line);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  // snprintf returns the length the full text would have had: 80 bytes into a store of 64 gives
  // 63, what was really written.
  return static_cast<std::size_t>(n) < outSize ? static_cast<std::size_t>(n) : outSize - 1;
}

void OpenEventLog() {
  Opened = true;
  // A failure here is not final: SendDatagram connects again when a line is sent.
  ConnectSocket();
}

void ReopenEventLog() {
  if (!Opened) return;
  LogSocket = -1;
  ConnectSocket();
}

void FlushEventLog() {
  if (QueueCount == 0 && Dropped == 0) return;
  if (NowNs() < NextTryNs) return;
  Drain();
}

void SetEventLogSocketPath(const char* path) {
  // An open socket keeps its old receiver; the new path counts from the next connect.
  std::snprintf(SocketPath, sizeof SocketPath, "%s", path);
}

void CloseEventLog() {
  CloseSocket();
  Opened = false;
  QueueHead = QueueCount = 0;
  Dropped = 0;
  NextTryNs = 0;
}

std::size_t EventLogQueued() { return QueueCount; }
uint64_t EventLogDropped() { return Dropped; }

void SetEventLogLevel(int priority) { Level = priority; }
int EventLogLevel() { return Level; }

// Names must match exactly, in lower case; on false *priority is left as it was.
bool ParseLogLevel(std::string_view name, int* priority) {
  for (const LevelName& level : kLevelNames) {
    if (level.name == name) {
      *priority = level.priority;
      return true;
    }
  }
  return false;
}

void AddLogSecret(const char* text) {
  if (text == nullptr) return;
  for (const char*& slot : Secrets) {
    // Compares addresses, not text, so registering one store twice takes one slot. The store must
    // outlive the logging, because SecretAt reads it for each line.
    if (slot == text) return;
    if (slot == nullptr) {
      slot = text;
      return;
    }
  }
}

void CleanLogLine(const char* in, char* out, std::size_t outSize) {
  if (outSize == 0) return;
  std::size_t n = 0;
  const std::size_t maskLength = std::strlen(kMask);
  // The + 1 keeps a byte for the closing NUL. A mask can be longer than its secret, so the inner
  // loop checks the room again.
  while (*in != '\0' && n + 1 < outSize) {
    const std::size_t secret = SecretAt(in);
    if (secret > 0) {
      for (std::size_t i = 0; i < maskLength && n + 1 < outSize; ++i) out[n++] = kMask[i];
      in += secret;
      continue;
    }
    // Unsigned, so bytes from 0x80 up, as in UTF-8 text, are not taken for negative values and
    // blanked.
    const unsigned char c = static_cast<unsigned char>(*in++);
    out[n++] = (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
  }
  out[n] = '\0';
}

void LogEvent(int priority, const char* format, ...) {
  if (!Opened && EventLogSink == nullptr) return;
  // Smaller numbers are more severe: at the default info (6), debug (7) is left out.
  if (LOG_PRI(priority) > Level) return;
  char raw[kLineStore];
  va_list args;
  va_start(args, format);
  std::vsnprintf(raw, sizeof raw, format, args);
  va_end(args);
  char line[kLineStore];
  // Cleaning comes after formatting, so that secrets brought in by the arguments are masked too,
  // and before the sink, which therefore sees the masked line.
  CleanLogLine(raw, line, sizeof line);
  if (EventLogSink != nullptr) {
    EventLogSink(LOG_PRI(priority), line);
    return;
  }
  Emit(priority, line);
}
