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

void ApplySetting(std::string_view key, std::string_view value, Settings* out) {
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
void ApplyLine(std::string_view line, Settings* out) {
  const std::string_view text = Trim(line);
  if (text.empty() || text.front() == '#') return;
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return;
  ApplySetting(Trim(text.substr(0, equals)), Trim(text.substr(equals + 1)), out);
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
  for (;;) {
    const int c = std::fgetc(file);
    if (c == EOF || c == '\n') {
      if (!skip) ApplyLine(std::string_view(line, length), out);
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
  out->loaded = true;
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
