// The simulator's configuration file: global keys, then one [host ADDRESS]
// section per simulated host (dist/zelsim.example.conf documents every key).
#include <arpa/inet.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "upslink/endpoints.h"
#include "sim_core.h"
#include "sim_text.h"

namespace {

struct ParseState {
  SimConfig* config;
  SimHost* host;            // the section being read, nullptr before the first
  int line;
  char* error;
  std::size_t error_size;
};

bool Fail(ParseState& state, const char* format, ...) __attribute__((format(printf, 2, 3)));

bool Fail(ParseState& state, const char* format, ...) {
  int used = std::snprintf(state.error, state.error_size, "line %d: ", state.line);
  if (used < 0) used = 0;
  if (static_cast<std::size_t>(used) < state.error_size) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(state.error + used, state.error_size - static_cast<std::size_t>(used), format,
                   args);
    va_end(args);
  }
  return false;
}

// A text value: as written, or between double quotes to keep outer spaces.
std::string_view TextValue(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    return value.substr(1, value.size() - 2);
  return value;
}

bool SetText(ParseState& state, std::string_view key, char* field, std::size_t size,
             std::string_view value) {
  if (SimCopyField(field, size, TextValue(value))) return true;
  return Fail(state, "%.*s: text longer than %zu characters", static_cast<int>(key.size()),
              key.data(), size);
}

bool ParseAddress(std::string_view text, uint32_t* net, char canonical[16]) {
  char buffer[32];
  if (text.empty() || text.size() >= sizeof buffer) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  in_addr address{};
  if (inet_pton(AF_INET, buffer, &address) != 1) return false;
  if (address.s_addr == htonl(INADDR_ANY) || address.s_addr == htonl(INADDR_BROADCAST))
    return false;
  *net = address.s_addr;
  inet_ntop(AF_INET, &address, canonical, 16);
  return true;
}

void StartHost(SimConfig& config, SimHost& host, uint32_t net, const char* address) {
  std::memset(&host, 0, sizeof host);
  std::memcpy(host.address, address, sizeof host.address);
  host.address_net = net;
  SimCopyField(host.record_address, sizeof host.record_address, address);
  host.has_battery = host.has_get_delay = host.has_set_delay = host.has_modules = true;
  host.group_first = config.group_total;
  host.module_first = config.module_total;
  host.module_count = -1;  // follows the module lines unless set
  host.counters.group_index_last = host.counters.module_index_last = -1;
}

bool ParseSection(ParseState& state, std::string_view text) {
  std::string_view inside = SimTrim(text.substr(1, text.size() - 2));
  const std::string_view kind = SimNextWord(&inside);
  if (kind != "host") return Fail(state, "unknown section [%.*s]", static_cast<int>(kind.size()),
                                  kind.data());
  SimConfig& config = *state.config;
  uint32_t net = 0;
  char canonical[16];
  if (!ParseAddress(inside, &net, canonical))
    return Fail(state, "[host %.*s]: not a unicast IPv4 address", static_cast<int>(inside.size()),
                inside.data());
  if (FindSimHost(config, canonical) >= 0)
    return Fail(state, "host %s appears twice", canonical);
  if (config.host_count >= kSimMaxHosts) return Fail(state, "more than %d hosts", kSimMaxHosts);
  state.host = &config.hosts[config.host_count++];
  StartHost(config, *state.host, net, canonical);
  state.host->config_line = state.line;
  return true;
}

bool ParseGlobal(ParseState& state, std::string_view key, std::string_view value) {
  SimConfig& config = *state.config;
  if (key == "port") {
    uint64_t port = 0;
    if (!SimParseUnsigned(value, 65535, &port) || port == 0)
      return Fail(state, "port: expected 1..65535");
    config.port = static_cast<uint16_t>(port);
    return true;
  }
  if (key == "unix_path") {
    const std::string_view path = TextValue(value);
    if (path.empty() || path.size() >= sizeof config.unix_path)
      return Fail(state, "unix_path: empty or longer than %zu characters",
                  sizeof config.unix_path - 1);
    SimCopyField(config.unix_path, sizeof config.unix_path, path);
    return true;
  }
  return Fail(state, "unknown key '%.*s' before the first [host ADDRESS] section",
              static_cast<int>(key.size()), key.data());
}

bool ParseFlagKey(ParseState& state, std::string_view key, std::string_view value, bool* out) {
  if (SimParseFlag(value, out)) return true;
  return Fail(state, "%.*s: expected yes or no", static_cast<int>(key.size()), key.data());
}

bool ParseGroup(ParseState& state, std::string_view value) {
  SimConfig& config = *state.config;
  SimHost& host = *state.host;
  std::string_view rest = value;
  const std::string_view index_text = SimNextWord(&rest);
  const std::string_view name = SimNextWord(&rest);
  const std::string_view address = SimNextWord(&rest);
  uint64_t index = 0;
  if (!SimParseUnsigned(index_text, 65535, &index) || address.empty() || !rest.empty())
    return Fail(state, "group: expected INDEX NAME ADDRESS");
  for (int i = 0; i < host.group_count; ++i)
    if (config.groups[host.group_first + i].index == index)
      return Fail(state, "group: index %u listed twice", static_cast<unsigned>(index));
  if (config.group_total >= kSimMaxGroupEntries)
    return Fail(state, "group: more than %d entries in all", kSimMaxGroupEntries);
  SimGroupEntry& entry = config.groups[config.group_total];
  entry.index = static_cast<uint16_t>(index);
  if (!SetText(state, "group name", entry.name, sizeof entry.name, name == "-" ? "" : name) ||
      !SetText(state, "group address", entry.address, sizeof entry.address, address))
    return false;
  ++config.group_total;
  ++host.group_count;
  return true;
}

bool ParseModule(ParseState& state, std::string_view value) {
  SimConfig& config = *state.config;
  std::string_view parts[4];
  std::string_view rest = value;
  for (int i = 0; i < 4; ++i) {
    const std::size_t bar = rest.find('|');
    if ((bar == std::string_view::npos) != (i == 3))
      return Fail(state, "module: expected NAME | VERSION | DATE | PURPOSE");
    parts[i] = SimTrim(rest.substr(0, bar));
    if (bar != std::string_view::npos) rest = rest.substr(bar + 1);
  }
  if (config.module_total >= kSimMaxModules)
    return Fail(state, "module: more than %d modules in all", kSimMaxModules);
  SimModule& module = config.modules[config.module_total];
  if (!SetText(state, "module name", module.name, sizeof module.name, parts[0]) ||
      !SetText(state, "module version", module.version, sizeof module.version, parts[1]) ||
      !SetText(state, "module date", module.date, sizeof module.date - 1, parts[2]) ||
      !SetText(state, "module purpose", module.purpose, sizeof module.purpose, parts[3]))
    return false;
  module.date[sizeof module.date - 1] = '\0';  // the date always ends with a zero
  ++config.module_total;
  ++state.host->module_lines;
  return true;
}

bool ParseAnswer(ParseState& state, std::string_view value, SimHost& host) {
  std::string_view rest = value;
  const std::string_view command_text = SimNextWord(&rest);
  const std::string_view status_text = SimNextWord(&rest);
  const std::string_view count_text = SimNextWord(&rest);
  char command_buffer[32] = {};
  if (command_text.size() < sizeof command_buffer)
    std::memcpy(command_buffer, command_text.data(), command_text.size());
  const int command = ParseSimCommand(command_buffer);
  uint64_t status = 0, count = 0;
  if (command < 0 || !SimParseUnsigned(status_text, 255, &status) || !rest.empty() ||
      (!count_text.empty() && !SimParseUnsigned(count_text, 0xFFFFFFFFu, &count)))
    return Fail(state, "answer: expected COMMAND STATUS [COUNT]");
  host.answer_status[command] = static_cast<uint8_t>(status);
  host.answer_remaining[command] = status != 0 ? static_cast<uint32_t>(count) : 0;
  return true;
}

bool ParseHostKey(ParseState& state, std::string_view key, std::string_view value) {
  SimHost& host = *state.host;
  uint64_t number = 0;
  if (key == "role") {
    if (!SimParseUnsigned(value, 255, &number)) return Fail(state, "role: expected 0..255");
    host.role = static_cast<uint8_t>(number);
    return true;
  }
  if (key == "name") return SetText(state, key, host.member_name, sizeof host.member_name, value);
  if (key == "server")
    return SetText(state, key, host.server_address, sizeof host.server_address, value);
  if (key == "record_address")
    return SetText(state, key, host.record_address, sizeof host.record_address, value);
  if (key == "battery") return ParseFlagKey(state, key, value, &host.has_battery);
  if (key == "get_delay") return ParseFlagKey(state, key, value, &host.has_get_delay);
  if (key == "set_delay") return ParseFlagKey(state, key, value, &host.has_set_delay);
  if (key == "modules") return ParseFlagKey(state, key, value, &host.has_modules);
  if (key == "unix") return ParseFlagKey(state, key, value, &host.serve_unix);
  if (key == "silent") return ParseFlagKey(state, key, value, &host.silent);
  if (key == "garbage") return ParseFlagKey(state, key, value, &host.garbage);
  if (key == "identity") {
    host.identity_present = true;
    return SetText(state, key, host.identity, sizeof host.identity, value);
  }
  if (key == "identity_present") return ParseFlagKey(state, key, value, &host.identity_present);
  if (key == "battery_value") {
    if (!SimParseInt32(value, &host.battery_value))
      return Fail(state, "battery_value: expected a 32-bit number");
    return true;
  }
  if (key == "battery_valid") {
    if (!SimParseUnsigned(value, 255, &number))
      return Fail(state, "battery_valid: expected 0..255");
    host.battery_valid = static_cast<uint8_t>(number);
    return true;
  }
  if (key == "delay") {
    if (value == "off") {
      host.delay_enabled = false;
      return true;
    }
    if (!SimParseUnsigned(value, 65535, &number))
      return Fail(state, "delay: expected off or 0..65535 minutes");
    host.delay_enabled = true;
    host.delay_minutes = static_cast<uint16_t>(number);
    return true;
  }
  if (key == "host_shutdown") {
    if (!SimParseUnsigned(value, 65535, &number))
      return Fail(state, "host_shutdown: expected 0..65535 minutes");
    host.host_shutdown_minutes = static_cast<uint16_t>(number);
    return true;
  }
  if (key == "status" || key == "word") {
    std::string_view rest = value;
    const std::string_view index_text = SimNextWord(&rest);
    const std::string_view value_text = SimNextWord(&rest);
    const bool bytes = key == "status";
    uint64_t index = 0, byte = 0;
    int32_t word = 0;
    if (!SimParseUnsigned(index_text, bytes ? 99 : 100, &index) || !rest.empty() ||
        (bytes ? !SimParseUnsigned(value_text, 255, &byte) : !SimParseInt32(value_text, &word)))
      return Fail(state, bytes ? "status: expected INDEX (0..99) VALUE (0..255)"
                               : "word: expected INDEX (0..100) VALUE (32-bit)");
    if (bytes) host.status_bytes[index] = static_cast<uint8_t>(byte);
    else host.status_words[index] = static_cast<uint32_t>(word);
    return true;
  }
  if (key == "group") return ParseGroup(state, value);
  if (key == "module") return ParseModule(state, value);
  if (key == "module_count") {
    if (!SimParseUnsigned(value, 65535, &number))
      return Fail(state, "module_count: expected 0..65535");
    host.module_count = static_cast<int>(number);
    return true;
  }
  if (key == "answer") return ParseAnswer(state, value, host);
  return Fail(state, "unknown key '%.*s'", static_cast<int>(key.size()), key.data());
}

bool ParseLine(ParseState& state, std::string_view text) {
  text = SimTrim(text);
  if (text.empty() || text.front() == '#') return true;
  if (text.front() == '[') {
    if (text.back() != ']') return Fail(state, "section header without ']'");
    return ParseSection(state, text);
  }
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return Fail(state, "expected KEY = VALUE");
  const std::string_view key = SimTrim(text.substr(0, equals));
  const std::string_view value = SimTrim(text.substr(equals + 1));
  if (key.empty()) return Fail(state, "expected KEY = VALUE");
  return state.host == nullptr ? ParseGlobal(state, key, value)
                               : ParseHostKey(state, key, value);
}

// Checks that need the whole file: one UNIX host at most, role 2 names its server.
bool FinishConfig(ParseState& state) {
  SimConfig& config = *state.config;
  if (config.host_count == 0) {
    std::snprintf(state.error, state.error_size, "no [host ADDRESS] section");
    return false;
  }
  for (int i = 0; i < config.host_count; ++i) {
    SimHost& host = config.hosts[i];
    state.line = host.config_line;  // errors name the host's section
    if (host.serve_unix) {
      if (config.unix_host >= 0)
        return Fail(state, "hosts %s and %s both set unix = yes",
                    config.hosts[config.unix_host].address, host.address);
      config.unix_host = i;
    }
    if (SimFieldLength(host.server_address, sizeof host.server_address) == 0) {
      if (host.role == 2) return Fail(state, "host %s: role 2 needs a server", host.address);
      SimCopyField(host.server_address, sizeof host.server_address, host.address);
    }
    if (host.module_count < 0) host.module_count = host.module_lines;
  }
  return true;
}

}  // namespace

int FindSimHost(const SimConfig& config, const char* address) {
  for (int i = 0; i < config.host_count; ++i)
    if (std::strcmp(config.hosts[i].address, address) == 0) return i;
  return -1;
}

bool ParseSimConfig(const char* text, uint16_t defaultPort, SimConfig* config, char* error,
                    std::size_t errorSize) {
  std::memset(config, 0, sizeof *config);
  config->port = defaultPort;
  config->unix_host = -1;
  SimCopyField(config->unix_path, sizeof config->unix_path, kServiceSocketPath);
  if (errorSize > 0) error[0] = '\0';
  ParseState state{config, nullptr, 0, error, errorSize};

  std::string_view rest(text);
  while (!rest.empty()) {
    ++state.line;
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kSimLineMax) return Fail(state, "line longer than %zu bytes", kSimLineMax);
    if (line.find('\0') != std::string_view::npos) return Fail(state, "zero byte in line");
    if (!ParseLine(state, line)) return false;
  }
  return FinishConfig(state);
}

bool LoadSimConfig(const char* path, uint16_t defaultPort, SimConfig* config, char* error,
                   std::size_t errorSize) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    std::snprintf(error, errorSize, "%s: %s", path, std::strerror(errno));
    return false;
  }
  std::string text;
  char chunk[4096];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    std::snprintf(error, errorSize, "%s: read error", path);
    return false;
  }
  if (text.find('\0') != std::string::npos) {
    std::snprintf(error, errorSize, "%s: not a text file (zero byte)", path);
    return false;
  }
  char inner[256];
  if (ParseSimConfig(text.c_str(), defaultPort, config, inner, sizeof inner)) return true;
  std::snprintf(error, errorSize, "%s: %s", path, inner);
  return false;
}
