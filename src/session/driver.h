// The session with the host agent over whichever transport reaches it (SMUX,
// AgentX): the driver owns the session's life - connection, open, the
// registration of every view, the cold start, keep-alive, reconnection and
// its pace, the hang-up - and its log lines; a transport is a table of its
// protocol's few verbs beneath it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "agent/agent.h"
#include "platform/wait.h"
#include "session/views.h"

// How far the session has got.
enum class SessionPhase : uint8_t {
  Down,         // no connection (waiting to connect, or refused for good)
  Connecting,   // the connection is being made
  Opening,      // the open went out
  Registering,  // the registration of vxlUps went out
  Open,         // vxlUps granted: serving (the other views registered one by one)
};

// A transport verb's outcome.
enum class TransportStep : uint8_t {
  Done,     // made / sent
  Pending,  // under way: the next serve tries again
  Failed,   // the connection is lost
};

// One transport beneath the driver: plain function pointers, its protocol's
// own verbs. A verb that loses the connection makes descriptor() -1; the
// driver notices after each call and gives the session up.
struct SessionTransport {
  const char* name;  // in the log lines: "SMUX", "AgentX"
  // Where the master is, for the log lines ("127.0.0.1 port 199").
  void (*address_text)(char* out, std::size_t size);

  // -- policy
  // A refused registration of vxlUps ends every attempt (SMUX); otherwise
  // the session is turned away and tried again with the back-off.
  bool refusal_is_final;
  // The open has its own answer (AgentX); otherwise the registration of
  // vxlUps follows it at once and its answer is the first (SMUX).
  bool open_answered;
  // The up / lost / back lines name neither the transport nor the address
  // (SMUX: the lines kept from before there was a second transport).
  bool plain_session_lines;
  // Nothing heard for this long: a ping (needs send_ping; 0: no keep-alive).
  double idle_seconds;
  // A request (open, registration, ping) unanswered this long loses the
  // session (0: no time-out).
  double answer_seconds;
  // The first line when the master turns the session away during the open:
  // what happened and what to check.
  const char* turned_away_text;

  // -- verbs
  TransportStep (*connect)();
  TransportStep (*finish_connect)();   // null: connect's Pending needs no finishing
  TransportStep (*send_open)();        // Pending: not ready for it yet
  bool (*send_register)(int view);     // false: not sent
  void (*send_deregister)(int view);   // at hang-up
  void (*send_close)();                // going away: hang-up, a final refusal
  bool (*send_ping)();                 // null: none
  bool (*send_cold_start)();           // the new session's trap
  // Reads what came and answers requests through the agent core; answers to
  // our own requests go to the Driver*Answered functions below.
  void (*read_and_answer)();
  void (*drain)();                     // sends what is queued; null: nothing queues
  // Whether the socket may hold input the last read did not take (a tick
  // reads only then); null: always.
  bool (*input_may_wait)();
  int (*descriptor)();                 // -1: none, or lost
  SessionInterest (*interest)();       // while there is a descriptor
  uint64_t (*bytes_moved)();           // moves with every byte read (or sent)
  void (*release)();                   // the connection given up (lost)
  void (*disconnect)();                // at hang-up, after the close
  int (*send_trap)(const AgentNotification& notification);  // the agent core's trap sender
};

// What the driver awaits an answer to.
enum class SessionAwait : uint8_t { Nothing, Open, Registration, Ping };

struct SessionDriverState {
  const SessionTransport* transport = nullptr;  // the one in use
  SessionPhase phase = SessionPhase::Down;
  ViewRegistrations views;        // asked, answered, refused
  SessionAwait awaiting = SessionAwait::Nothing;
  double awaiting_since = 0;      // SessionClock
  double last_heard = 0;          // SessionClock of the last PDU from the master
  bool granted = false;           // vxlUps granted in this connection
  const SessionTransport* refused = nullptr;  // its master refused vxlUps: never tried again
  int retry_delay = 0;            // seconds; 0: none
  double retry_not_before = 0;    // SessionClock; no attempt before
};
extern const SessionDriverState& SessionDriver;
extern double (*SessionClock)();  // monotonic seconds (tests replace it)

// Which transport to use while the session is down (the core's chooser in
// auto mode); null: keep the one in use.
using SessionChooser = const SessionTransport* (*)();

// Installs the hang-up action (a hang-up before the start closes nothing).
void PrepareSessionDriver();
// Takes the transport: the wait hooks, the trap sender and the hang-up action
// installed, and the first connection attempt made at once.
void StartSessionDriver(const SessionTransport& transport);
// Hangs the session in use up and starts the other (a new way in, tried at once).
void SwitchSessionTransport(const SessionTransport& transport);
void SetSessionChooser(SessionChooser chooser);

// Never waits: connects, opens, reads and answers, pings, reconnects.
void ServeSessionDriver();
// The serve between waits: a socket the last read drained is not read.
void TickSessionDriver();
// Hang-up: deregisters every view asked and not refused, closes, disconnects.
void HangUpSession();

// Whether vxlUps is granted in the session now (the status file's "up").
bool SessionDriverUp();

// -- what the transport reports from read_and_answer
void DriverHeard();                             // a PDU from the master
void DriverOpenAnswered(bool refused);          // the open's answer
void DriverRegistrationAnswered(bool refused);  // the oldest registration's answer
// An answer to whatever is awaited (open, registration or ping).
void DriverAnswered(bool refused);
void DriverClosedByMaster();
// The transport's connection failed (a send, a read): the session is given
// up at once, wherever the failure happened (a trap sent between serves too).
void DriverConnectionLost();

// Start values (tests).
void ResetSessionDriver();
