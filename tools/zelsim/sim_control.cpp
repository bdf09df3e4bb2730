// The simulator's control commands: one line in, "ok" or "error REASON" out,
// followed by key=value lines.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "sim_core.h"
#include "sim_text.h"

namespace {

constexpr const char* kHelp =
    "commands:\n"
    "hosts\n"
    "show HOST\n"
    "set-byte HOST INDEX VALUE\n"
    "set-word HOST INDEX VALUE\n"
    "set-battery HOST VALUE [VALID]\n"
    "set-delay HOST MINUTES|off\n"
    "set-hostshutdown HOST MINUTES\n"
    "set-identity HOST off|TEXT\n"
    "answer HOST COMMAND STATUS [COUNT]\n"
    "silent HOST on|off\n"
    "garbage HOST on|off\n"
    "reset-counts [HOST]\n"
    "quit\n"
    "HOST is a host's address, or all (not for show)\n";

void Append(SimControlResult* result, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

void Append(SimControlResult* result, const char* format, ...) {
  const std::size_t room = sizeof result->text - result->length;
  if (room <= 1) return;
  va_list args;
  va_start(args, format);
  const int used = std::vsnprintf(result->text + result->length, room, format, args);
  va_end(args);
  if (used < 0) return;
  result->length += static_cast<std::size_t>(used) < room ? static_cast<std::size_t>(used)
                                                           : room - 1;
}

void Error(SimControlResult* result, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

void Error(SimControlResult* result, const char* format, ...) {
  result->length = 0;
  Append(result, "error ");
  const std::size_t room = sizeof result->text - result->length;
  va_list args;
  va_start(args, format);
  const int used = std::vsnprintf(result->text + result->length, room, format, args);
  va_end(args);
  if (used > 0)
    result->length += static_cast<std::size_t>(used) < room ? static_cast<std::size_t>(used)
                                                             : room - 1;
  Append(result, "\n");
}

// A field's text with backslash, '=' kept, and every byte outside printable
// ASCII written as \xNN, so each value stays on its line.
void AppendEscaped(SimControlResult* result, const char* field, std::size_t size) {
  const std::size_t length = SimFieldLength(field, size);
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(field[i]);
    if (c == '\\') Append(result, "\\\\");
    else if (c >= 0x20 && c < 0x7F) Append(result, "%c", c);
    else Append(result, "\\x%02x", c);
  }
}

// The host range a HOST word names: one host, or all with "all".
bool SelectHosts(SimConfig& config, std::string_view word, bool allowAll, int* first, int* end,
                 SimControlResult* result) {
  if (allowAll && word == "all") {
    *first = 0;
    *end = config.host_count;
    return true;
  }
  char address[32] = {};
  if (word.empty() || word.size() >= sizeof address) {
    Error(result, "unknown host '%.*s'", static_cast<int>(word.size() > 31 ? 31 : word.size()),
          word.data());
    return false;
  }
  std::memcpy(address, word.data(), word.size());
  const int index = FindSimHost(config, address);
  if (index < 0) {
    Error(result, "unknown host '%s'", address);
    return false;
  }
  *first = index;
  *end = index + 1;
  return true;
}

void Show(const SimConfig& config, const SimHost& host, SimControlResult* result) {
  const SimCounters& counters = host.counters;
  Append(result, "ok\nhost=%s\nrole=%u\nsilent=%d\ngarbage=%d\n", host.address, host.role,
         host.silent, host.garbage);
  Append(result, "identity_present=%d\nidentity=", host.identity_present);
  AppendEscaped(result, host.identity, sizeof host.identity);
  Append(result, "\nbattery_value=%d\nbattery_valid=%u\n", host.battery_value,
         host.battery_valid);
  Append(result, "delay_enabled=%d\ndelay_minutes=%u\nhost_shutdown=%u\n", host.delay_enabled,
         host.delay_minutes, host.host_shutdown_minutes);
  Append(result, "status_bytes=");
  const char* separator = "";
  for (int i = 0; i < 100; ++i) {
    if (host.status_bytes[i] == 0) continue;
    Append(result, "%s%d:%u", separator, i, host.status_bytes[i]);
    separator = ",";
  }
  Append(result, "\nanswer=");
  separator = "";
  for (int code = 0; code < 256; ++code) {
    if (host.answer_status[code] == 0) continue;
    Append(result, "%s%d:%u", separator, code, host.answer_status[code]);
    if (host.answer_remaining[code] != 0) Append(result, ":%u", host.answer_remaining[code]);
    separator = ",";
  }
  Append(result, "\nrequests=%u\nmalformed=%u\n", counters.requests, counters.malformed);
  uint32_t named = 0;
  for (int code = 0; code < 256; ++code) {
    const char* name = SimCommandName(code);
    if (name == nullptr) continue;
    Append(result, "count.%s=%u\n", name, counters.per_command[code]);
    named += counters.per_command[code];
  }
  Append(result, "count.other=%u\n", counters.requests - named);
  Append(result, "setdelay_last=");
  if (counters.setdelay_seen)
    for (const uint8_t byte : counters.setdelay_bytes) Append(result, "%02x", byte);
  Append(result, "\nlogon_seen=%d\nlogon_community=", counters.logon_seen);
  AppendEscaped(result, counters.logon_community, sizeof counters.logon_community);
  Append(result, "\ngroup_index_last=%d\nmodule_index_last=%d\n", counters.group_index_last,
         counters.module_index_last);
  (void)config;
}

void ResetCounts(SimHost& host) {
  std::memset(&host.counters, 0, sizeof host.counters);
  host.counters.group_index_last = host.counters.module_index_last = -1;
}

bool ParseNumber(std::string_view word, uint64_t max, uint64_t* out, const char* usage,
                 SimControlResult* result) {
  if (SimParseUnsigned(word, max, out)) return true;
  Error(result, "usage: %s", usage);
  return false;
}

}  // namespace

void SimControl(SimConfig& config, const char* line, SimControlResult* result) {
  result->length = 0;
  result->text[0] = '\0';
  result->quit = false;
  std::string_view rest = SimTrim(line);
  const std::string_view verb = SimNextWord(&rest);

  if (verb == "quit") {
    result->quit = true;
    Append(result, "ok\n");
    return;
  }
  if (verb == "help" || verb.empty()) {
    Append(result, "ok\n%s", kHelp);
    return;
  }
  if (verb == "hosts") {
    Append(result, "ok\ncount=%d\nhosts=", config.host_count);
    for (int i = 0; i < config.host_count; ++i)
      Append(result, "%s%s", i ? " " : "", config.hosts[i].address);
    Append(result, "\n");
    return;
  }
  if (verb == "reset-counts" && rest.empty()) {
    for (int i = 0; i < config.host_count; ++i) ResetCounts(config.hosts[i]);
    Append(result, "ok\n");
    return;
  }

  const std::string_view host_word = SimNextWord(&rest);
  int first = 0, end = 0;
  if (verb == "show") {
    if (!rest.empty()) return Error(result, "usage: show HOST");
    if (!SelectHosts(config, host_word, false, &first, &end, result)) return;
    return Show(config, config.hosts[first], result);
  }

  // The mutating commands: parse everything first, then apply to the range.
  enum class Op { Byte, Word, Battery, Delay, HostShutdown, Identity, Answer, Silent, Garbage,
                  Reset };
  Op op;
  const char* usage;
  if (verb == "set-byte") op = Op::Byte, usage = "set-byte HOST INDEX(0..99) VALUE(0..255)";
  else if (verb == "set-word") op = Op::Word, usage = "set-word HOST INDEX(0..100) VALUE";
  else if (verb == "set-battery") op = Op::Battery, usage = "set-battery HOST VALUE [VALID]";
  else if (verb == "set-delay") op = Op::Delay, usage = "set-delay HOST MINUTES|off";
  else if (verb == "set-hostshutdown")
    op = Op::HostShutdown, usage = "set-hostshutdown HOST MINUTES";
  else if (verb == "set-identity") op = Op::Identity, usage = "set-identity HOST off|TEXT";
  else if (verb == "answer") op = Op::Answer, usage = "answer HOST COMMAND STATUS [COUNT]";
  else if (verb == "silent") op = Op::Silent, usage = "silent HOST on|off";
  else if (verb == "garbage") op = Op::Garbage, usage = "garbage HOST on|off";
  else if (verb == "reset-counts") op = Op::Reset, usage = "reset-counts [HOST]";
  else {
    Error(result, "unknown command '%.*s' (try help)",
          static_cast<int>(verb.size() > 40 ? 40 : verb.size()), verb.data());
    return;
  }
  if (host_word.empty()) return Error(result, "usage: %s", usage);
  if (!SelectHosts(config, host_word, true, &first, &end, result)) return;

  const std::string_view text = rest;  // set-identity takes the rest of the line
  const std::string_view a = SimNextWord(&rest);
  const std::string_view b = SimNextWord(&rest);
  const std::string_view c = SimNextWord(&rest);
  uint64_t index = 0, number = 0;
  int32_t signed_value = 0;
  bool flag = false;
  char identity[80] = {};
  int command = -1;
  switch (op) {
    case Op::Byte:
      if (!ParseNumber(a, 99, &index, usage, result) ||
          !ParseNumber(b, 255, &number, usage, result))
        return;
      if (!c.empty()) return Error(result, "usage: %s", usage);
      break;
    case Op::Word:
      if (!ParseNumber(a, 100, &index, usage, result)) return;
      if (!SimParseInt32(b, &signed_value) || !c.empty())
        return Error(result, "usage: %s", usage);
      break;
    case Op::Battery:
      number = 1;
      if (!SimParseInt32(a, &signed_value) || !rest.empty() ||
          (!b.empty() && !SimParseUnsigned(b, 255, &number)))
        return Error(result, "usage: %s", usage);
      break;
    case Op::Delay:
      flag = a != "off";
      if ((flag && !ParseNumber(a, 65535, &number, usage, result)) || !b.empty()) {
        if (result->length == 0) Error(result, "usage: %s", usage);
        return;
      }
      break;
    case Op::HostShutdown:
      if (!ParseNumber(a, 65535, &number, usage, result)) return;
      if (!b.empty()) return Error(result, "usage: %s", usage);
      break;
    case Op::Identity:
      flag = text != "off";
      if (text.empty()) return Error(result, "usage: %s", usage);
      if (flag && !SimCopyField(identity, sizeof identity, text))
        return Error(result, "identity longer than %zu characters", sizeof identity);
      break;
    case Op::Answer: {
      char name[32] = {};
      if (a.size() < sizeof name) std::memcpy(name, a.data(), a.size());
      command = ParseSimCommand(name);
      if (command < 0 || !SimParseUnsigned(b, 255, &number) || !rest.empty() ||
          (!c.empty() && !SimParseUnsigned(c, 0xFFFFFFFFu, &index)))
        return Error(result, "usage: %s", usage);
      break;
    }
    case Op::Silent:
    case Op::Garbage:
      if (!SimParseFlag(a, &flag) || !b.empty()) return Error(result, "usage: %s", usage);
      break;
    case Op::Reset:
      if (!a.empty()) return Error(result, "usage: %s", usage);
      break;
  }

  for (int i = first; i < end; ++i) {
    SimHost& host = config.hosts[i];
    switch (op) {
      case Op::Byte: host.status_bytes[index] = static_cast<uint8_t>(number); break;
      case Op::Word: host.status_words[index] = static_cast<uint32_t>(signed_value); break;
      case Op::Battery:
        host.battery_value = signed_value;
        host.battery_valid = static_cast<uint8_t>(number);
        break;
      case Op::Delay:
        host.delay_enabled = flag;
        if (flag) host.delay_minutes = static_cast<uint16_t>(number);
        break;
      case Op::HostShutdown: host.host_shutdown_minutes = static_cast<uint16_t>(number); break;
      case Op::Identity:
        host.identity_present = flag;
        if (flag) std::memcpy(host.identity, identity, sizeof identity);
        break;
      case Op::Answer:
        host.answer_status[command] = static_cast<uint8_t>(number);
        host.answer_remaining[command] = number != 0 ? static_cast<uint32_t>(index) : 0;
        break;
      case Op::Silent: host.silent = flag; break;
      case Op::Garbage:
        host.garbage = flag;
        host.garbage_sequence = 0;
        break;
      case Op::Reset: ResetCounts(host); break;
    }
  }
  Append(result, "ok\n");
}
