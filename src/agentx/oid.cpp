// Identifiers: MIB order, prefixes, search ranges and dotted text.
#include <algorithm>
#include <cstdio>

#include "agentx/codec.h"

namespace {

// A length past the array (a caller's mistake) counts as the whole array.
int Len(const AgentxOid& o) { return std::min<int>(o.len, kAgentxMaxSubids); }

}  // namespace

int agentx_oid_cmp(const AgentxOid& a, const AgentxOid& b) {
  const int n = std::min(Len(a), Len(b));
  for (int i = 0; i < n; ++i) {
    if (a.subids[i] != b.subids[i]) return a.subids[i] < b.subids[i] ? -1 : 1;
  }
  return Len(a) == Len(b) ? 0 : (Len(a) < Len(b) ? -1 : 1);
}

bool agentx_oid_is_prefix(const AgentxOid& prefix, const AgentxOid& o) {
  if (Len(prefix) > Len(o)) return false;
  return std::equal(prefix.subids.begin(), prefix.subids.begin() + Len(prefix), o.subids.begin());
}

bool agentx_range_contains(const AgentxSearchRange& range, const AgentxOid& name) {
  const int from = agentx_oid_cmp(name, range.start);
  if (from < 0 || (from == 0 && !range.start.include)) return false;
  return range.end.len == 0 || agentx_oid_cmp(name, range.end) < 0;
}

bool agentx_oid_from_text(std::string_view text, AgentxOid* out) {
  AgentxOid oid;
  if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  if (text.empty()) return false;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view arc = text.substr(0, dot);
    if (arc.empty() || oid.len == kAgentxMaxSubids) return false;
    uint64_t v = 0;
    for (char c : arc) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > UINT32_MAX) return false;
    }
    oid.subids[oid.len++] = static_cast<uint32_t>(v);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  *out = oid;
  return true;
}

std::size_t agentx_oid_to_text(const AgentxOid& oid, std::span<char> buf) {
  if (buf.empty()) return 0;
  std::size_t n = 0;
  buf[0] = '\0';
  for (int i = 0; i < oid.len && i < kAgentxMaxSubids; ++i) {
    char arc[12];
    const int k = std::snprintf(arc, sizeof arc, i == 0 ? "%u" : ".%u", oid.subids[i]);
    if (k <= 0 || n + static_cast<std::size_t>(k) >= buf.size()) break;
    std::copy(arc, arc + k, buf.begin() + static_cast<std::ptrdiff_t>(n));
    n += static_cast<std::size_t>(k);
    buf[n] = '\0';
  }
  return n;
}
