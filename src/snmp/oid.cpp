// Object identifiers: MIB order, prefixes, extension, and parsing of dotted
// text with a symbolic first word.
#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "snmp/objects.h"
#include "snmp/oids.h"
#include "snmp/snmp.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One decimal arc: digits only, at most 32 bits.
bool ParseArc(std::string_view s, uint32_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int oid_cmp(const Oid& a, const Oid& b) {
  int n = std::min(a.len, b.len);
  for (int i = 0; i < n; ++i) {
    if (a.arcs[i] != b.arcs[i]) return a.arcs[i] < b.arcs[i] ? -1 : 1;
  }
  if (a.len == b.len) return 0;
  return a.len < b.len ? -1 : 1;
}

bool oid_is_prefix(const Oid& prefix, const Oid& o) {
  if (prefix.len > o.len) return false;
  // Siblings differ in their last arc: most names are told apart by it alone.
  if (prefix.len > 0 && prefix.arcs[prefix.len - 1u] != o.arcs[prefix.len - 1u]) return false;
  return std::equal(prefix.arcs.begin(), prefix.arcs.begin() + prefix.len, o.arcs.begin());
}

std::optional<Oid> oid_extend(const Oid& o, int n) {
  if (n < 0 || o.len + n > kMaxOidArcs) return std::nullopt;
  Oid out = o;
  for (int i = 0; i < n; ++i) out.arcs[o.len + i] = 0;
  out.len = static_cast<uint16_t>(o.len + n);
  return out;
}

void free_oid(Oid& o) { o = Oid{}; }

std::optional<Oid> find_root(std::string_view name) {
  for (const OidRoot& r : kOidRoots) {
    if (r.name != name) continue;
    Oid o;
    for (uint32_t a : r.arcs) o.arcs[o.len++] = a;
    return o;
  }
  return std::nullopt;
}

std::optional<Oid> parse_oid_text(std::string_view text) {
  if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t dot = text.find('.');
  std::string_view first = text.substr(0, dot);
  std::string_view rest = dot == std::string_view::npos ? std::string_view{} : text.substr(dot);
  Oid o;
  if (!first.empty() && IsDigit(first.front())) {
    uint32_t arc = 0;
    if (!ParseArc(first, &arc)) return std::nullopt;
    o.arcs[o.len++] = arc;
  } else {
    // A name from the loaded definitions wins over a standard root of the same name.
    if (const ObjectType* ot = find_object(first)) {
      o = ot->oid;
    } else if (auto root = find_root(first)) {
      o = *root;
    } else {
      return std::nullopt;
    }
  }
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the dot
    std::size_t next = rest.find('.');
    uint32_t arc = 0;
    if (!ParseArc(rest.substr(0, next), &arc) || o.len >= kMaxOidArcs) return std::nullopt;
    o.arcs[o.len++] = arc;
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
  }
  return o;
}

std::optional<Oid> make_obj_id_from_dot(const char* text) {
  if (text == nullptr) return std::nullopt;
  return parse_oid_text(text);
}
