// The UPS service simulator: its hosts, their answers and its control commands.
// The socket side lives in main.cpp; everything here works on plain buffers so
// the unit tests can drive it without a network.
#pragma once
#include <cstddef>
#include <cstdint>

#include "upslink/message.h"

inline constexpr int kSimMaxHosts = 256;
inline constexpr int kSimMaxGroupEntries = 1024;  // all hosts together
inline constexpr int kSimMaxModules = 64;         // all hosts together
inline constexpr std::size_t kSimLineMax = 1024;  // longest configuration or control line

struct SimGroupEntry {      // one CMD_GROUP_HOST answer of a group server
  uint16_t index;
  char name[32];
  char address[39];
};

struct SimModule {          // one CMD_MODULE_RECORD answer
  char name[220];
  char version[6];
  char date[18];            // "MM/DD/YY HH:MM:SS"
  char purpose[220];
};

struct SimCounters {        // what the host received, for `show`
  uint32_t per_command[256];
  uint32_t requests;        // well-formed requests, every command
  uint32_t malformed;       // datagrams that were no request (size, marker)
  bool setdelay_seen;
  uint8_t setdelay_bytes[4];  // the last 'V' request's data, as on the wire
  bool logon_seen;
  char logon_community[kLogonCredentialSize];   // the last logon's recovered community text
  int32_t group_index_last;   // -1: none asked yet
  int32_t module_index_last;
};

// Text fields are zero-padded; a text as long as its field has no zero.
struct SimHost {
  // Identity and the logon record
  char address[16];         // dotted IPv4, the address the host is bound to
  uint32_t address_net;     // the same, network order
  int config_line;          // where its section starts
  uint8_t role;             // 1 group server, 2 served by `server_address`, else alone
  char member_name[32];
  char record_address[69];  // the record's Address text (normally `address`)
  char server_address[44];
  bool has_battery, has_get_delay, has_set_delay, has_modules;
  bool serve_unix;          // also answers on the UNIX service socket

  // Current data
  bool identity_present;
  char identity[80];
  int32_t battery_value;
  uint8_t battery_valid;
  bool delay_enabled;
  uint16_t delay_minutes;
  uint16_t host_shutdown_minutes;
  uint8_t status_bytes[100];
  uint32_t status_words[101];

  // Group entries and modules, ranges of the configuration's pools
  int group_first, group_count;
  int module_first, module_lines;
  int module_count;         // the count the host reports (default: module_lines)

  // Behaviour switches
  bool silent;              // ignore every request
  bool garbage;             // answer with malformed datagrams
  uint32_t garbage_sequence;
  uint8_t answer_status[256];       // nonzero: answer that command with this status
  uint32_t answer_remaining[256];   // that many more times; 0 = until cleared

  SimCounters counters;
};

struct SimConfig {
  uint16_t port;            // UDP service port, host order
  char unix_path[108];      // UNIX service socket path
  int unix_host;            // index of the host served there, -1 none
  int host_count;
  SimHost hosts[kSimMaxHosts];
  int group_total;
  SimGroupEntry groups[kSimMaxGroupEntries];
  int module_total;
  SimModule modules[kSimMaxModules];
};

// Configuration text -> config. On failure writes "line N: reason" into error
// and returns false. `defaultPort` is used unless the text sets `port`.
bool ParseSimConfig(const char* text, uint16_t defaultPort, SimConfig* config,
                    char* error, std::size_t errorSize);
// Reads the file and parses it; the error then starts with the path.
bool LoadSimConfig(const char* path, uint16_t defaultPort, SimConfig* config,
                   char* error, std::size_t errorSize);
// The host whose address text is `address`, or -1.
int FindSimHost(const SimConfig& config, const char* address);

// A command code by name ("logon", "status", ...), by number (decimal or
// 0x hex) or by its letter ('T'); -1 when the text names none.
int ParseSimCommand(const char* text);
const char* SimCommandName(int code);  // nullptr for codes without a name

// One received datagram for host `hostIndex`: counts it and builds the answer
// in `reply`. Returns how many bytes of `reply` to send back (0 is an empty
// datagram), or -1 for no answer.
int SimAnswerRequest(SimConfig& config, int hostIndex, const uint8_t* datagram,
                     std::size_t length, uint8_t reply[kLinkMessageSize]);

struct SimControlResult {
  char text[32768];         // "ok" or "error REASON", then key=value lines
  std::size_t length;
  bool quit;                // the simulator is to stop after answering
};
// One control line (without its line end).
void SimControl(SimConfig& config, const char* line, SimControlResult* result);
