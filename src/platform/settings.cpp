// The text settings file beside the program: `key = value` lines.
#include "platform/settings.h"

#include "platform/event_log.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "platform/input_file.h"

namespace {

Settings TheDaemonSettings{};

constexpr std::size_t kLineStore = 512;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// Each key's reading: true when the value was taken; else `why` says what
// the key wants and the setting keeps what it had.
using ApplyValue = bool (*)(std::string_view value, Settings* out, std::span<char> why);
// The value in use, for the warning's "using ..."; nullptr for a secret,
// which is never shown.
using ShowValue = void (*)(const Settings& in, std::span<char> out);

void Say(std::span<char> out, const char* text) { std::snprintf(out.data(), out.size(), "%s", text); }

bool CopyValue(std::string_view value, char* store, std::size_t size) {
  if (value.size() >= size) return false;
  if (!value.empty()) std::memcpy(store, value.data(), value.size());
  store[value.size()] = '\0';
  return true;
}

// A text of at most N-1 characters (empty allowed).
template <auto Field>
bool ApplyText(std::string_view value, Settings* out, std::span<char> why) {
  auto& store = out->*Field;
  if (CopyValue(value, store, sizeof store)) return true;
  std::snprintf(why.data(), why.size(), "longer than %zu characters", sizeof store - 1);
  return false;
}

template <auto Field>
void ShowText(const Settings& in, std::span<char> out) {
  const auto& store = in.*Field;
  if (store[0] == '\0') Say(out, "none");
  else std::snprintf(out.data(), out.size(), "\"%s\"", store);
}

// A number from Min to Max, decimal or 0x hexadecimal.
template <auto Field, uint64_t Min, uint64_t Max>
bool ApplyNumber(std::string_view value, Settings* out, std::span<char> why) {
  uint64_t number = 0;
  if (ParseSettingNumber(value, Max, &number) && number >= Min) {
    out->*Field = static_cast<std::remove_reference_t<decltype(out->*Field)>>(number);
    return true;
  }
  std::snprintf(why.data(), why.size(), "not a number from %llu to %llu (decimal or 0x hexadecimal)",
                static_cast<unsigned long long>(Min), static_cast<unsigned long long>(Max));
  return false;
}

template <auto Field>
void ShowNumber(const Settings& in, std::span<char> out) {
  std::snprintf(out.data(), out.size(), "%llu", static_cast<unsigned long long>(in.*Field));
}

// yes / no (also true / false, on / off, 1 / 0).
template <auto Field>
bool ApplyYesNo(std::string_view value, Settings* out, std::span<char> why) {
  if (value == "yes" || value == "true" || value == "on" || value == "1") {
    out->*Field = true;
  } else if (value == "no" || value == "false" || value == "off" || value == "0") {
    out->*Field = false;
  } else {
    Say(why, "not yes or no");
    return false;
  }
  return true;
}

template <auto Field>
void ShowYesNo(const Settings& in, std::span<char> out) { Say(out, in.*Field ? "yes" : "no"); }

bool ApplyMasterProtocol(std::string_view value, Settings* out, std::span<char> why) {
  if (SameWord(value, "smux")) out->master_protocol = MasterProtocol::Smux;
  else if (SameWord(value, "agentx")) out->master_protocol = MasterProtocol::Agentx;
  else if (SameWord(value, "auto")) out->master_protocol = MasterProtocol::Auto;
  else {
    Say(why, "not smux, agentx or auto");
    return false;
  }
  return true;
}

void ShowMasterProtocol(const Settings& in, std::span<char> out) {
  Say(out, in.master_protocol == MasterProtocol::Agentx ? "agentx"
           : in.master_protocol == MasterProtocol::Auto ? "auto"
                                                        : "smux");
}

bool ApplyAgentxSocket(std::string_view value, Settings* out, std::span<char> why) {
  if (value.empty()) {
    Say(why, "empty");
    return false;
  }
  return ApplyText<&Settings::agentx_socket>(value, out, why);
}

// A program path, run without a shell: only an absolute one is taken, so
// the working directory never decides what runs. Empty: none.
bool ApplyEventCommand(std::string_view value, Settings* out, std::span<char> why) {
  if (!value.empty() && value.front() != '/') {
    Say(why, "not an absolute path");
    return false;
  }
  return ApplyText<&Settings::event_command>(value, out, why);
}

bool ApplyLogLevel(std::string_view value, Settings* out, std::span<char> why) {
  if (ParseLogLevel(value, &out->log_level)) return true;
  Say(why, "not emerg, alert, crit, err, warning, notice, info or debug");
  return false;
}

void ShowLogLevel(const Settings& in, std::span<char> out) {
  static constexpr const char* kNames[] = {"emerg", "alert",  "crit", "err",
                                           "warning", "notice", "info", "debug"};
  Say(out, in.log_level >= 0 && in.log_level <= 7 ? kNames[in.log_level] : "info");
}

// A user name as useradd takes it.
bool ApplyServiceUser(std::string_view value, Settings* out, std::span<char> why) {
  bool valid = !value.empty() && value.size() < sizeof out->service_user && value[0] != '-';
  for (const char c : value)
    valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
                      c == '.');
  if (valid) return CopyValue(value, out->service_user, sizeof out->service_user);
  Say(why, "not a user name (letters, digits, '_', '-', '.'; at most 32)");
  return false;
}

// An absolute path, or none (no status file).
bool ApplyStatusFile(std::string_view value, Settings* out, std::span<char> why) {
  if (value == "none") {
    out->status_file[0] = '\0';
    return true;
  }
  if (value.size() > 1 && value.front() == '/' && value.back() != '/' &&
      CopyValue(value, out->status_file, sizeof out->status_file))
    return true;
  Say(why, "not an absolute file path or none");
  return false;
}

void ShowStatusFile(const Settings& in, std::span<char> out) {
  if (in.status_file[0] == '\0') Say(out, "none");
  else std::snprintf(out.data(), out.size(), "\"%s\"", in.status_file);
}

// The UPS source's keys: a value that is not valid ends the start (fatal in
// the table), since a daemon watching the wrong UPS would be believed.
bool ApplyUpsSource(std::string_view value, Settings* out, std::span<char> why) {
  if (SameWord(value, "service")) out->ups_source = UpsSource::Service;
  else if (SameWord(value, "nut")) out->ups_source = UpsSource::Nut;
  else {
    Say(why, "not service or nut");
    return false;
  }
  return true;
}

void ShowUpsSource(const Settings& in, std::span<char> out) {
  Say(out, in.ups_source == UpsSource::Nut ? "nut" : "service");
}

bool ApplyNutUps(std::string_view value, Settings* out, std::span<char> why) {
  return ParseNutUps(value, out, why.data(), why.size());
}

void ShowNutUps(const Settings& in, std::span<char> out) {
  if (in.nut_ups[0] == '\0') Say(out, "none");
  else std::snprintf(out.data(), out.size(), "\"%s@%s:%u\"", in.nut_ups, in.nut_host,
                     static_cast<unsigned>(in.nut_port));
}

bool ApplyNutPollSeconds(std::string_view value, Settings* out, std::span<char> why) {
  uint64_t seconds = 0;
  if (ParseSettingNumber(value, kNutMaxPollSeconds, &seconds) && seconds != 0) {
    out->nut_poll_seconds = static_cast<uint32_t>(seconds);
    return true;
  }
  Say(why, "not a number of seconds from 1 to 3600");
  return false;
}

bool ApplyNutShutdownDelay(std::string_view value, Settings* out, std::span<char> why) {
  uint64_t minutes = 0;
  if (SameWord(value, "ups")) out->nut_shutdown_delay = kNutDelayFromUps;
  else if (ParseSettingNumber(value, kNutMaxDelayMinutes, &minutes))
    out->nut_shutdown_delay = static_cast<int32_t>(minutes);
  else {
    Say(why, "not ups or a number of minutes from 0 to 1440");
    return false;
  }
  return true;
}

void ShowNutShutdownDelay(const Settings& in, std::span<char> out) {
  if (in.nut_shutdown_delay == kNutDelayFromUps) Say(out, "ups");
  else std::snprintf(out.data(), out.size(), "%d", static_cast<int>(in.nut_shutdown_delay));
}

struct SettingKey {
  std::string_view name;
  ApplyValue apply;
  ShowValue show;  // nullptr: a secret
  bool fatal = false;  // a bad value ends the start instead of falling back
};

// Every key the settings file knows: a new key is one line here.
constexpr SettingKey kSettingKeys[] = {
    {"fallback_community", ApplyText<&Settings::fallback_community>, nullptr},
    {"credential_index_key", ApplyNumber<&Settings::credential_index_key, 0, 255>, nullptr},
    {"credential_mask_key", ApplyNumber<&Settings::credential_mask_key, 0, 255>, nullptr},
    {"event_command", ApplyEventCommand, ShowText<&Settings::event_command>},
    {"log_level", ApplyLogLevel, ShowLogLevel},
    {"service_user", ApplyServiceUser, ShowText<&Settings::service_user>},
    {"standard_ups_mib", ApplyYesNo<&Settings::standard_ups_mib>, ShowYesNo<&Settings::standard_ups_mib>},
    {"master_protocol", ApplyMasterProtocol, ShowMasterProtocol},
    {"agentx_socket", ApplyAgentxSocket, ShowText<&Settings::agentx_socket>},
    {"status_file", ApplyStatusFile, ShowStatusFile},
    {"ups_source", ApplyUpsSource, ShowUpsSource, true},
    {"nut_ups", ApplyNutUps, ShowNutUps, true},
    {"nut_poll_seconds", ApplyNutPollSeconds, ShowNumber<&Settings::nut_poll_seconds>, true},
    {"nut_shutdown_delay", ApplyNutShutdownDelay, ShowNutShutdownDelay, true},
};
constexpr std::size_t kKeyCount = sizeof kSettingKeys / sizeof kSettingKeys[0];

// The characters of a text folded into 64 classes. Each class one text has
// and the other lacks takes an edit of its own: a bound from below on the
// edit distance, found without the table.
constexpr uint64_t CharClasses(std::string_view text) {
  uint64_t classes = 0;
  for (const char c : text) classes |= uint64_t{1} << (static_cast<unsigned char>(c) & 63u);
  return classes;
}
constexpr std::size_t EditsAtLeast(uint64_t a, uint64_t b) {
  return static_cast<std::size_t>(std::max(std::popcount(a & ~b), std::popcount(b & ~a)));
}
constexpr std::array<uint64_t, kKeyCount> kKeyClasses = [] {
  std::array<uint64_t, kKeyCount> classes{};
  for (std::size_t i = 0; i < kKeyCount; ++i) classes[i] = CharClasses(kSettingKeys[i].name);
  return classes;
}();
constexpr std::size_t kLongestKey = [] {
  std::size_t longest = 0;
  for (const SettingKey& k : kSettingKeys) longest = std::max(longest, k.name.size());
  return longest;
}();

// Levenshtein distance, counted only up to `bound`: anything further is
// bound + 1. Only the cells within `bound` of the diagonal can stay within
// it, so each row costs a few steps whatever the line holds.
std::size_t EditDistanceWithin(std::string_view a, std::string_view b, std::size_t bound) {
  constexpr std::size_t kMax = 40;
  constexpr std::size_t kFar = kMax + 1;
  if (a.size() > kMax || b.size() > kMax) return bound + 1;
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > bound) return bound + 1;
  std::size_t row[kMax + 1];
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j <= bound ? j : kFar;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    const std::size_t first = i > bound ? i - bound : 1;
    const std::size_t last = std::min(b.size(), i + bound);
    std::size_t diagonal = row[first - 1];
    row[first - 1] = first == 1 && i <= bound ? i : kFar;
    std::size_t best = row[first - 1];
    for (std::size_t j = first; j <= last; ++j) {
      const std::size_t above = row[j];
      const std::size_t change = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min(std::min(above, row[j - 1]) + 1, change);
      diagonal = above;
      best = std::min(best, row[j]);
    }
    if (last < b.size()) row[last + 1] = kFar;
    if (best > bound) return bound + 1;
  }
  return std::min(row[b.size()], bound + 1);
}

struct Reader {
  const char* path;
  Settings* out;
  SettingsFaultSink sink;
  void* context;
  std::size_t line = 0;
  std::size_t faults = 0;
  std::size_t setAt[kKeyCount] = {};  // the line that set each key (0: the default)

  void Fault(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    ++faults;
    if (sink == nullptr) return;
    char text[400];
    const int n = std::snprintf(text, sizeof text, "%s:%zu: ", path, line);
    va_list values;
    va_start(values, format);
    std::vsnprintf(text + (n > 0 ? n : 0), sizeof text - static_cast<std::size_t>(n > 0 ? n : 0),
                   format, values);
    va_end(values);
    sink(context, text);
  }
};

// What a bad value falls back to, without ever naming a secret.
void InUse(const Reader& r, std::size_t key, std::span<char> out) {
  const SettingKey& k = kSettingKeys[key];
  char value[300];
  if (k.show != nullptr) {
    k.show(*r.out, std::span<char>(value));
    std::snprintf(out.data(), out.size(), "%s%s", value, r.setAt[key] ? "" : " (the default)");
  } else if (r.setAt[key] != 0) {
    std::snprintf(out.data(), out.size(), "the value of line %zu", r.setAt[key]);
  } else {
    Say(out, "the default");
  }
}

void ApplySetting(Reader& r, std::string_view key, std::string_view value) {
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    if (kSettingKeys[i].name != key) continue;
    char why[160] = {};
    if (kSettingKeys[i].apply(value, r.out, std::span<char>(why))) {
      r.setAt[i] = r.line;
      return;
    }
    if (kSettingKeys[i].fatal && r.out->problem[0] == '\0')
      std::snprintf(r.out->problem, sizeof r.out->problem, "%s:%zu: %.*s: %s", r.path, r.line,
                    static_cast<int>(key.size()), key.data(), why);
    char used[320];
    InUse(r, i, std::span<char>(used));
    if (kSettingKeys[i].show != nullptr)
      r.Fault("%.*s = \"%.*s\": %s; using %s", static_cast<int>(key.size()), key.data(),
              static_cast<int>(value.size() < 80 ? value.size() : 80), value.data(), why, used);
    else
      r.Fault("%.*s: %s; using %s", static_cast<int>(key.size()), key.data(), why, used);
    return;
  }
  constexpr std::size_t kGuessEdits = 2;  // more than two edits away: no guess
  // The first nearest key: each search is bounded by the best so far, and
  // one edit (no key is zero edits away) cannot be bettered. A key longer
  // than every name by more than the edits has no guess.
  std::size_t best = kKeyCount, distance = kGuessEdits + 1;
  const bool nearAny = key.size() <= kLongestKey + kGuessEdits;
  const uint64_t classes = nearAny ? CharClasses(key) : 0;
  for (std::size_t i = 0; nearAny && i < kKeyCount && distance > 1; ++i) {
    if (EditsAtLeast(classes, kKeyClasses[i]) >= distance) continue;
    const std::size_t d = EditDistanceWithin(key, kSettingKeys[i].name, distance - 1);
    if (d < distance) {
      distance = d;
      best = i;
    }
  }
  const int shown = static_cast<int>(key.size() < 64 ? key.size() : 64);
  if (best < kKeyCount)
    r.Fault("unknown key \"%.*s\" (%.*s?): line ignored", shown, key.data(),
            static_cast<int>(kSettingKeys[best].name.size()), kSettingKeys[best].name.data());
  else
    r.Fault("unknown key \"%.*s\": line ignored", shown, key.data());
}

// One `key = value` line; blank lines and comments change nothing.
void ApplyLine(Reader& r, std::string_view line) {
  const std::string_view text = Trim(line);
  if (text.empty() || text.front() == '#') return;
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    r.Fault("not a \"key = value\" line: ignored");
    return;
  }
  const std::string_view key = Trim(text.substr(0, equals));
  if (key.empty()) {
    r.Fault("no key before \"=\": line ignored");
    return;
  }
  ApplySetting(r, key, Trim(text.substr(equals + 1)));
}

}  // namespace

bool LoadSettings(const char* path, Settings* out, SettingsFaultSink sink, void* context,
                  std::size_t* faults) {
  *out = Settings{};
  if (faults != nullptr) *faults = 0;
  std::FILE* file = OpenInputFile(path);
  if (file == nullptr) return false;

  // Read in blocks straight into a buffer of ours (no stdio buffer), each
  // line gathered whole so its real length is known: a line with a zero
  // byte, or too long for the store, is skipped alone.
  std::setvbuf(file, nullptr, _IONBF, 0);
  Reader reader{path, out, sink, context};
  char line[kLineStore];
  std::size_t length = 0;
  bool zeroByte = false, tooLong = false;
  const auto endLine = [&] {
    ++reader.line;
    if (zeroByte) reader.Fault("line with a zero byte: ignored");
    else if (tooLong) reader.Fault("line longer than %zu characters: ignored", kLineStore);
    else ApplyLine(reader, std::string_view(line, length));
    length = 0;
    zeroByte = tooLong = false;
  };
  char block[4096];
  for (;;) {
    const std::size_t got = std::fread(block, 1, sizeof block, file);
    std::size_t at = 0;
    while (at < got) {
      const char* end = static_cast<const char*>(std::memchr(block + at, '\n', got - at));
      const std::size_t piece = (end != nullptr ? static_cast<std::size_t>(end - block) : got) - at;
      if (std::memchr(block + at, '\0', piece) != nullptr) zeroByte = true;
      else if (!zeroByte && !tooLong && piece > sizeof line - length) tooLong = true;
      else if (!zeroByte && !tooLong) {
        std::memcpy(line + length, block + at, piece);
        length += piece;
      }
      at += piece;
      if (end == nullptr) break;
      ++at;  // the line end
      endLine();
    }
    if (got < sizeof block) break;
  }
  if (length != 0 || zeroByte || tooLong) endLine();  // a last line without its line end
  const bool read = !std::ferror(file);
  std::fclose(file);
  if (!read) {
    *out = Settings{};
    return false;
  }
  if (out->ups_source == UpsSource::Nut && out->nut_ups[0] == '\0' && out->problem[0] == '\0')
    std::snprintf(out->problem, sizeof out->problem,
                  "%s: ups_source = nut needs nut_ups = NAME[@HOST[:PORT]]", path);
  if (faults != nullptr) *faults = reader.faults;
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

const Settings& DaemonSettings = TheDaemonSettings;

Settings& DaemonSettingsForTest() { return TheDaemonSettings; }

bool LoadDaemonSettings(const char* path, SettingsFaultSink sink, void* context,
                        std::size_t* faults) {
  return LoadSettings(path, &TheDaemonSettings, sink, context, faults);
}
