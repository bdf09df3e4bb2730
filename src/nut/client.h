// The NUT network client: one non-blocking TCP connection to a upsd, LIST UPS
// once connected, then LIST VAR <ups> once per poll. It never waits: whoever
// owns it watches its descriptor through the daemon's wait and calls
// ServiceNutClient at every pass. No login: reading needs none. Like the
// reply parser it knows nothing of the daemon; what it learns goes to the
// sink its owner gives it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "nut/reply.h"

inline constexpr int64_t kNutFirstRetryMicros = 1000000;   // after a refused or lost connection
inline constexpr int64_t kNutMaxRetryMicros = 30000000;    // the back-off doubles up to this
inline constexpr int64_t kNutConnectMicros = 10000000;     // a connection not made by then fails

// The upsd's address, looked up once (at start-up, where a lookup may wait).
struct NutEndpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};
// false with the reason when `host` is no address and no name that resolves.
bool ResolveNutEndpoint(const char* host, uint16_t port, NutEndpoint* out, char* reason,
                        std::size_t reasonSize);

enum class NutProblem : uint8_t {
  Refused,      // the connection could not be made (errno in `detail`)
  Dropped,      // the server closed or the connection failed
  Silent,       // no whole answer within the answer time
  Overlong,     // a line over kNutLineMax
  Garbage,      // a line that breaks the protocol or the bounds
  NoSuchUps,    // LIST UPS does not name the UPS
  ServerError,  // an ERR reply (the error given)
};

struct NutClientSink {
  void (*connected)();                               // LIST UPS named the UPS
  void (*variables)(const NutVariableList& list);    // a whole LIST VAR
  // What went wrong; every problem but ServerError (DATA-STALE and the like,
  // where the connection stays) closes the connection and retries later.
  void (*problem)(NutProblem problem, NutError error, int detail);
  NutNameFilter keep = nullptr;  // the variables kept of each LIST VAR (nullptr: all)
};

enum class NutPhase : uint8_t { Waiting, Connecting, ListingUps, Ready, ListingVars };

struct NutClient {
  NutEndpoint endpoint{};
  std::array<char, kNutNameStore> ups{};
  int64_t pollMicros = 2000000;
  int64_t answerMicros = 10000000;  // a list not whole by then: Silent
  NutClientSink sink{};

  int fd = -1;
  NutPhase phase = NutPhase::Waiting;
  int64_t due = 0;            // next attempt (Waiting), deadline (Connecting / listing), next poll (Ready)
  int64_t retryMicros = kNutFirstRetryMicros;
  int64_t lastPoll = 0;
  std::array<char, kNutLineMax + 1> line{};
  std::size_t lineLength = 0;
  NutListReader reader{};
  NutVariableList building{};
  uint64_t listsTaken = 0;
};

// Sets the client up (nothing is connected before the first service).
void StartNutClient(NutClient* client, const NutEndpoint& endpoint, const char* ups,
                    int64_t pollMicros, int64_t answerMicros, const NutClientSink& sink);
// Closes the connection; the client is Waiting, its attempt due at once.
void StopNutClient(NutClient* client);

int NutClientDescriptor(const NutClient& client);    // -1 when none
short NutClientEvents(const NutClient& client);      // POLLOUT while connecting, else POLLIN
// Does whatever is due at `now` (monotonic microseconds) and whatever the
// descriptor's ready events allow, without waiting. Returns the microseconds
// until it wants to be called again without a ready descriptor.
int64_t ServiceNutClient(NutClient* client, int64_t now, short revents);
