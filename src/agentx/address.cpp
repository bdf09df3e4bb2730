// The master's address as an operator writes it.
#include <cstring>

#include "agentx/connection.h"

namespace {

constexpr std::string_view kUnixScheme = "unix:";
constexpr std::string_view kTcpScheme = "tcp:";

bool ParsePort(std::string_view text, uint16_t* out) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v == 0 || v > UINT16_MAX) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

bool Copy(std::string_view text, char* dest, std::size_t max) {
  if (text.empty() || text.size() > max || text.find('\0') != std::string_view::npos) return false;
  std::memcpy(dest, text.data(), text.size());
  dest[text.size()] = '\0';
  return true;
}

}  // namespace

bool agentx_parse_address(std::string_view text, AgentxAddress* out) {
  AgentxAddress a;
  if (text.starts_with(kTcpScheme)) {
    text.remove_prefix(kTcpScheme.size());
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
      return false;  // an IPv6 address needs its brackets
    }
    if (!ParsePort(text.substr(colon + 1), &a.port) || !Copy(host, a.host, kAgentxMaxHost)) return false;
    a.tcp = true;
  } else {
    if (text.starts_with(kUnixScheme)) text.remove_prefix(kUnixScheme.size());
    if (!text.starts_with('/') || !Copy(text, a.path, kAgentxMaxPath)) return false;
  }
  *out = a;
  return true;
}
