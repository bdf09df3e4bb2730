// The text settings file beside the program ("zelagent.conf"): values that
// must not be built into the program.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <syslog.h>

// Which way the daemon reaches the host's SNMP agent.
enum class MasterProtocol : uint8_t {
  Smux,    // a SMUX peer (the default)
  Agentx,  // an AgentX subagent
  Auto,    // AgentX when the master's AgentX socket is there, else SMUX
};

// The AgentX master's address as written in the file (checked when the
// session starts): a UNIX socket path, or tcp:HOST:PORT.
inline constexpr std::size_t kAgentxSocketStore = 128;

// Where the UPS state comes from.
enum class UpsSource : uint8_t {
  Service,  // the UPS management service over its datagram link (the default)
  Nut,      // a NUT upsd over TCP
};

inline constexpr std::size_t kNutUpsNameStore = 64;   // NUT's UPS names are short words
inline constexpr std::size_t kNutHostStore = 256;
inline constexpr uint16_t kNutDefaultPort = 3493;     // NUT's registered port
inline constexpr uint32_t kNutMaxPollSeconds = 3600;
inline constexpr int32_t kNutDelayFromUps = -1;       // nut_shutdown_delay = ups
inline constexpr int32_t kNutMaxDelayMinutes = 1440;
inline constexpr std::size_t kSettingsProblemStore = 192;

struct Settings {
  char fallback_community[52];  // used when the community file names no write community
  uint8_t credential_index_key; // the two constants of the logon credential transform
  uint8_t credential_mask_key;
  char event_command[256];      // the operator's event program, absolute path; empty: none
  int log_level = LOG_INFO;     // syslog priority: lines less severe are not written
  char service_user[33];        // besides root, the user whose UPS service on this host is believed
  bool standard_ups_mib = true; // answer the standard UPS-MIB view beside vxlUps
  MasterProtocol master_protocol = MasterProtocol::Smux;
  char agentx_socket[kAgentxSocketStore] = "/var/agentx/master";
  UpsSource ups_source = UpsSource::Service;
  char nut_ups[kNutUpsNameStore] = "";   // the UPS's name at its upsd
  char nut_host[kNutHostStore] = "localhost";
  uint16_t nut_port = kNutDefaultPort;
  uint32_t nut_poll_seconds = 2;          // one LIST VAR this often
  int32_t nut_shutdown_delay = kNutDelayFromUps;  // minutes, or from ups.delay.shutdown
  // The first value of the keys above that is not valid, with its reason
  // ("file:line: ..."); empty when all are. The daemon refuses to start on it.
  char problem[kSettingsProblemStore] = "";
  // Where the status file goes (an absolute path); empty: none is written.
  char status_file[256] = "/run/zelagent/status";
  bool loaded;                  // the file was read
};

// The daemon's own settings, read-only outside settings.cpp (tests:
// platform/platform_test_seam.h); LoadDaemonSettings fills them.
extern const Settings& DaemonSettings;

// Where the faults of the file go, one line each: "PATH:LINE: what, and
// what is used instead" (an unknown key, a bad value, a line that is not
// `key = value`). A secret's value is never in it.
using SettingsFaultSink = void (*)(void* context, const char* text);

// Reads `key = value` lines ('#' comments). A missing or unreadable file
// leaves the defaults: empty community, both keys 0, no service user, the
// standard UPS-MIB view on, no event command, log level info, SMUX, the
// AgentX socket /var/agentx/master, the status file /run/zelagent/status;
// a bad value leaves its setting as it was (the default, or an earlier
// line's value), except the UPS source keys, whose first bad value goes to
// `problem` (the daemon refuses to start on it). Prints nothing itself:
// each fault goes to sink (when given) and is counted in faults.
// Returns true when the file was read.
bool LoadSettings(const char* path, Settings* out, SettingsFaultSink sink = nullptr,
                  void* context = nullptr, std::size_t* faults = nullptr);

// LoadSettings into DaemonSettings (start-up, check mode).
bool LoadDaemonSettings(const char* path, SettingsFaultSink sink = nullptr, void* context = nullptr,
                        std::size_t* faults = nullptr);

// A number as settings files write it: decimal, or hexadecimal with 0x; no
// sign; at most `max`. false for anything else.
bool ParseSettingNumber(std::string_view text, uint64_t max, uint64_t* out);

// `NAME[@HOST[:PORT]]` (an IPv6 host in brackets) into the three NUT fields;
// false, with the reason in `reason`, for anything else.
bool ParseNutUps(std::string_view text, Settings* out, char* reason, std::size_t reasonSize);
