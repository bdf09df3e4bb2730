// The text settings file beside the program: `key = value` lines.
#include "platform/settings.h"

#include "platform/event_log.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/input_file.h"

Settings DaemonSettings{};

namespace {

constexpr std::size_t kLineStore = 512;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// 0..255, decimal or 0x hexadecimal; false for anything else.
bool ParseByte(std::string_view text, uint8_t* out) {
  uint64_t value = 0;
  if (!ParseSettingNumber(text, 255, &value)) return false;
  *out = static_cast<uint8_t>(value);
  return true;
}

bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// smux, agentx or auto, in any case; anything else leaves the default.
void ParseMasterProtocol(std::string_view text, MasterProtocol* out) {
  if (SameWord(text, "smux")) *out = MasterProtocol::Smux;
  else if (SameWord(text, "agentx")) *out = MasterProtocol::Agentx;
  else if (SameWord(text, "auto")) *out = MasterProtocol::Auto;
}

// yes / no (also true / false, on / off, 1 / 0); false for anything else.
bool ParseYesNo(std::string_view text, bool* out) {
  if (text == "yes" || text == "true" || text == "on" || text == "1") {
    *out = true;
  } else if (text == "no" || text == "false" || text == "off" || text == "0") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

// The first problem of the file is the one reported.
void NoteProblem(Settings* out, int lineNumber, std::string_view key, const char* reason) {
  if (out->problem[0] != '\0') return;
  std::snprintf(out->problem, sizeof out->problem, "line %d: %.*s: %s", lineNumber,
                static_cast<int>(key.size()), key.data(), reason);
}

// The keys of the UPS source; false when the key is not one of them.
bool ApplySourceSetting(std::string_view key, std::string_view value, int lineNumber,
                        Settings* out) {
  if (key == "ups_source") {
    if (SameWord(value, "service")) out->ups_source = UpsSource::Service;
    else if (SameWord(value, "nut")) out->ups_source = UpsSource::Nut;
    else NoteProblem(out, lineNumber, key, "not service or nut");
  } else if (key == "nut_ups") {
    char reason[96];
    if (!ParseNutUps(value, out, reason, sizeof reason)) NoteProblem(out, lineNumber, key, reason);
  } else if (key == "nut_poll_seconds") {
    uint64_t seconds = 0;
    if (!ParseSettingNumber(value, kNutMaxPollSeconds, &seconds) || seconds == 0)
      NoteProblem(out, lineNumber, key, "not a number of seconds from 1 to 3600");
    else out->nut_poll_seconds = static_cast<uint32_t>(seconds);
  } else if (key == "nut_shutdown_delay") {
    uint64_t minutes = 0;
    if (SameWord(value, "ups")) out->nut_shutdown_delay = kNutDelayFromUps;
    else if (ParseSettingNumber(value, kNutMaxDelayMinutes, &minutes))
      out->nut_shutdown_delay = static_cast<int32_t>(minutes);
    else NoteProblem(out, lineNumber, key, "not ups or a number of minutes from 0 to 1440");
  } else {
    return false;
  }
  return true;
}

void ApplySetting(std::string_view key, std::string_view value, int lineNumber, Settings* out) {
  if (ApplySourceSetting(key, value, lineNumber, out)) return;
  if (key == "fallback_community") {
    if (value.size() < sizeof out->fallback_community) {
      if (!value.empty()) std::memcpy(out->fallback_community, value.data(), value.size());
      out->fallback_community[value.size()] = '\0';
    }
  } else if (key == "master_protocol") {
    ParseMasterProtocol(value, &out->master_protocol);
  } else if (key == "agentx_socket") {
    if (!value.empty() && value.size() < sizeof out->agentx_socket) {
      std::memcpy(out->agentx_socket, value.data(), value.size());
      out->agentx_socket[value.size()] = '\0';
    }
  } else if (key == "credential_index_key") {
    ParseByte(value, &out->credential_index_key);
  } else if (key == "credential_mask_key") {
    ParseByte(value, &out->credential_mask_key);
  } else if (key == "event_command") {
    // A program path, run without a shell: only an absolute one is taken, so
    // the working directory never decides what runs.
    if (value.empty() || (value.front() == '/' && value.size() < sizeof out->event_command)) {
      if (!value.empty()) std::memcpy(out->event_command, value.data(), value.size());
      out->event_command[value.size()] = '\0';
    }
  } else if (key == "log_level") {
    ParseLogLevel(value, &out->log_level);
  } else if (key == "service_user") {
    // A user name as useradd takes it; anything else stays unset.
    bool valid = !value.empty() && value.size() < sizeof out->service_user && value[0] != '-';
    for (const char c : value)
      valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
                        c == '.');
    if (valid) {
      std::memcpy(out->service_user, value.data(), value.size());
      out->service_user[value.size()] = '\0';
    }
  } else if (key == "status_file") {
    // An absolute path, or none; anything else keeps the default.
    if (value == "none") {
      out->status_file[0] = '\0';
    } else if (value.size() > 1 && value.front() == '/' && value.back() != '/' &&
               value.size() < sizeof out->status_file) {
      std::memcpy(out->status_file, value.data(), value.size());
      out->status_file[value.size()] = '\0';
    }
  } else if (key == "standard_ups_mib") {
    ParseYesNo(value, &out->standard_ups_mib);
  }
  // Other keys belong to other programs reading the same file.
}

// One `key = value` line; blank lines, comments and lines without '='
// change nothing.
void ApplyLine(std::string_view line, int lineNumber, Settings* out) {
  const std::string_view text = Trim(line);
  if (text.empty() || text.front() == '#') return;
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return;
  ApplySetting(Trim(text.substr(0, equals)), Trim(text.substr(equals + 1)), lineNumber, out);
}

}  // namespace

bool LoadSettings(const char* path, Settings* out) {
  *out = Settings{};
  std::FILE* file = OpenInputFile(path);
  if (file == nullptr) return false;

  // Read a byte at a time so a line's real length is known: a line with a
  // zero byte, or too long for the store, is skipped alone.
  char line[kLineStore];
  std::size_t length = 0;
  bool skip = false;
  int lineNumber = 1;
  for (;;) {
    const int c = std::fgetc(file);
    if (c == EOF || c == '\n') {
      if (!skip) ApplyLine(std::string_view(line, length), lineNumber, out);
      ++lineNumber;
      length = 0;
      skip = false;
      if (c == EOF) break;
      continue;
    }
    if (c == '\0' || length == sizeof line) {
      skip = true;
      continue;
    }
    line[length++] = static_cast<char>(c);
  }
  const bool read = !std::ferror(file);
  std::fclose(file);
  if (!read) {
    *out = Settings{};
    return false;
  }
  if (out->ups_source == UpsSource::Nut && out->nut_ups[0] == '\0' && out->problem[0] == '\0')
    std::snprintf(out->problem, sizeof out->problem, "ups_source = nut needs nut_ups = NAME[@HOST[:PORT]]");
  out->loaded = true;
  return true;
}

bool ParseNutUps(std::string_view text, Settings* out, char* reason, std::size_t reasonSize) {
  const auto fail = [&](const char* why) {
    std::snprintf(reason, reasonSize, "%s", why);
    return false;
  };
  const std::size_t at = text.find('@');
  const std::string_view name = text.substr(0, at);
  if (name.empty() || name.size() >= kNutUpsNameStore) return fail("not NAME[@HOST[:PORT]]: the UPS name is empty or over 63 characters");
  for (const char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
      return fail("a UPS name holds letters, digits, '-', '_' and '.' only");
  std::string_view host = "localhost";
  uint64_t port = kNutDefaultPort;
  if (at != std::string_view::npos) {
    std::string_view rest = text.substr(at + 1);
    std::string_view portText;
    if (!rest.empty() && rest.front() == '[') {  // [IPv6]
      const std::size_t close = rest.find(']');
      if (close == std::string_view::npos) return fail("an IPv6 host has no closing ]");
      host = rest.substr(1, close - 1);
      rest.remove_prefix(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') return fail("only :PORT may follow ]");
        portText = rest.substr(1);
        if (portText.empty()) return fail("no port after :");
      }
    } else {
      const std::size_t colon = rest.find(':');
      host = rest.substr(0, colon);
      if (colon != std::string_view::npos) {
        portText = rest.substr(colon + 1);
        if (portText.empty()) return fail("no port after :");
      }
    }
    if (host.empty() || host.size() >= kNutHostStore) return fail("the host is empty or over 255 characters");
    for (const char c : host)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != ':' && c != '_')
        return fail("a host is a name or an address");
    if (!portText.empty() && (!ParseSettingNumber(portText, 65535, &port) || port == 0))
      return fail("the port is not a number from 1 to 65535");
  }
  std::memcpy(out->nut_ups, name.data(), name.size());
  out->nut_ups[name.size()] = '\0';
  std::memcpy(out->nut_host, host.data(), host.size());
  out->nut_host[host.size()] = '\0';
  out->nut_port = static_cast<uint16_t>(port);
  return true;
}

bool ParseSettingNumber(std::string_view text, uint64_t max, uint64_t* out) {
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  for (const char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    if (digit > max || value > (max - digit) / base) return false;
    value = value * base + digit;
  }
  *out = value;
  return true;
}
