// The NUT network client's connection and its request / reply steps.
#include "nut/client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kRequestStore = kNutNameStore + 16;

void Close(NutClient* c) {
  if (c->fd >= 0) ::close(c->fd);
  c->fd = -1;
  c->lineLength = 0;
}

void Fail(NutClient* c, int64_t now, NutProblem problem, NutError error, int detail) {
  Close(c);
  c->phase = NutPhase::Waiting;
  c->due = now + c->retryMicros;
  c->retryMicros = c->retryMicros * 2 > kNutMaxRetryMicros ? kNutMaxRetryMicros : c->retryMicros * 2;
  if (c->sink.problem != nullptr) c->sink.problem(problem, error, detail);
}

// One request line in one send; a socket that takes less is a failed one.
bool Send(NutClient* c, int64_t now, NutListKind kind) {
  char request[kRequestStore];
  const std::size_t n = FormatNutListRequest(kind, c->ups.data(), request, sizeof request);
  const ssize_t sent = n == 0 ? -1 : ::send(c->fd, request, n, MSG_NOSIGNAL);
  if (sent == static_cast<ssize_t>(n)) return true;
  Fail(c, now, NutProblem::Dropped, NutError::None, sent < 0 ? errno : 0);
  return false;
}

void Connected(NutClient* c, int64_t now) {
  if (!Send(c, now, NutListKind::Ups)) return;
  c->phase = NutPhase::ListingUps;
  c->due = now + c->answerMicros;
  StartNutList(&c->reader, NutListKind::Ups, c->ups.data(), nullptr);
}

void Connect(NutClient* c, int64_t now) {
  const auto* address = reinterpret_cast<const sockaddr*>(&c->endpoint.address);
  c->fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->fd < 0) {
    Fail(c, now, NutProblem::Refused, NutError::None, errno);
    return;
  }
  if (::connect(c->fd, address, c->endpoint.length) == 0) {
    Connected(c, now);
    return;
  }
  if (errno != EINPROGRESS) {
    Fail(c, now, NutProblem::Refused, NutError::None, errno);
    return;
  }
  c->phase = NutPhase::Connecting;
  c->due = now + kNutConnectMicros;
}

void FinishConnect(NutClient* c, int64_t now) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) {
    Fail(c, now, NutProblem::Refused, NutError::None, error);
    return;
  }
  Connected(c, now);
}

void Poll(NutClient* c, int64_t now) {
  if (!Send(c, now, NutListKind::Var)) return;
  c->phase = NutPhase::ListingVars;
  c->lastPoll = now;
  c->due = now + c->answerMicros;
  StartNutList(&c->reader, NutListKind::Var, c->ups.data(), &c->building, c->sink.keep);
}

void NextPoll(NutClient* c) {
  c->phase = NutPhase::Ready;
  c->due = c->lastPoll + c->pollMicros;
}

// One whole line; false when it ended the connection.
bool TakeLine(NutClient* c, int64_t now, std::string_view line) {
  if (c->phase != NutPhase::ListingUps && c->phase != NutPhase::ListingVars) {
    Fail(c, now, NutProblem::Garbage, NutError::None, 0);  // nothing was asked
    return false;
  }
  const NutListStep step = FeedNutList(&c->reader, line);
  if (step == NutListStep::More) return true;
  if (step == NutListStep::Bad) {
    Fail(c, now, NutProblem::Garbage, NutError::None, static_cast<int>(c->reader.bad));
    return false;
  }
  if (c->phase == NutPhase::ListingUps) {
    if (step == NutListStep::Error) {
      Fail(c, now, NutProblem::ServerError, c->reader.error, 0);
      return false;
    }
    if (!c->reader.found) {
      Fail(c, now, NutProblem::NoSuchUps, NutError::None, 0);
      return false;
    }
    if (c->sink.connected != nullptr) c->sink.connected();
    c->lastPoll = now - c->pollMicros;  // the first LIST VAR at once
    NextPoll(c);
    return true;
  }
  NextPoll(c);
  if (step == NutListStep::Error) {
    // DATA-STALE, DRIVER-NOT-CONNECTED ...: the server is there, the data are not.
    if (c->sink.problem != nullptr) c->sink.problem(NutProblem::ServerError, c->reader.error, 0);
    return true;
  }
  c->retryMicros = kNutFirstRetryMicros;
  ++c->listsTaken;
  if (c->sink.variables != nullptr) c->sink.variables(c->building);
  return true;
}

// Reads what is there; lines are taken as they complete.
void Read(NutClient* c, int64_t now) {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t got = ::recv(c->fd, chunk, sizeof chunk, 0);
    if (got == 0) {
      Fail(c, now, NutProblem::Dropped, NutError::None, 0);
      return;
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      Fail(c, now, NutProblem::Dropped, NutError::None, errno);
      return;
    }
    for (ssize_t i = 0; i < got; ++i) {
      const char b = chunk[i];
      if (b != '\n') {
        if (c->lineLength == kNutLineMax) {
          Fail(c, now, NutProblem::Overlong, NutError::None, 0);
          return;
        }
        c->line[c->lineLength++] = b;
        continue;
      }
      std::size_t n = c->lineLength;
      if (n > 0 && c->line[n - 1] == '\r') --n;
      c->lineLength = 0;
      if (!TakeLine(c, now, std::string_view(c->line.data(), n))) return;
    }
  }
}

}  // namespace

bool ResolveNutEndpoint(const char* host, uint16_t port, NutEndpoint* out, char* reason,
                        std::size_t reasonSize) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  const int result = ::getaddrinfo(host, service, &hints, &found);
  if (result != 0 || found == nullptr) {
    std::snprintf(reason, reasonSize, "cannot look up %s: %s", host, gai_strerror(result));
    return false;
  }
  std::memcpy(&out->address, found->ai_addr, found->ai_addrlen);
  out->length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return true;
}

void StartNutClient(NutClient* client, const NutEndpoint& endpoint, const char* ups,
                    int64_t pollMicros, int64_t answerMicros, const NutClientSink& sink) {
  Close(client);
  *client = NutClient{};
  client->endpoint = endpoint;
  std::snprintf(client->ups.data(), client->ups.size(), "%s", ups);
  client->pollMicros = pollMicros;
  client->answerMicros = answerMicros;
  client->sink = sink;
}

void StopNutClient(NutClient* client) {
  Close(client);
  client->phase = NutPhase::Waiting;
  client->due = 0;
}

int NutClientDescriptor(const NutClient& client) { return client.fd; }

short NutClientEvents(const NutClient& client) {
  if (client.fd < 0) return 0;
  return client.phase == NutPhase::Connecting ? POLLOUT : POLLIN;
}

int64_t ServiceNutClient(NutClient* c, int64_t now, short revents) {
  constexpr short kTrouble = POLLERR | POLLHUP | POLLNVAL;
  switch (c->phase) {
    case NutPhase::Waiting:
      if (now >= c->due) Connect(c, now);
      break;
    case NutPhase::Connecting:
      if ((revents & (POLLOUT | kTrouble)) != 0) FinishConnect(c, now);
      else if (now >= c->due) Fail(c, now, NutProblem::Refused, NutError::None, ETIMEDOUT);
      break;
    case NutPhase::ListingUps:
    case NutPhase::Ready:
    case NutPhase::ListingVars:
      if ((revents & (POLLIN | kTrouble)) != 0) Read(c, now);
      if (c->phase == NutPhase::Ready && now >= c->due) Poll(c, now);
      else if ((c->phase == NutPhase::ListingUps || c->phase == NutPhase::ListingVars) &&
               now >= c->due)
        Fail(c, now, NutProblem::Silent, NutError::None, 0);
      break;
  }
  return c->due > now ? c->due - now : 0;
}
