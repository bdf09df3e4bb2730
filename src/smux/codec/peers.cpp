// The peer entry from the agent's peer file, one entry a line:
//   "name"  identity  "password"  [anything further is ignored]
// Quotes are optional; "#" outside quotes starts a comment. Lines that cannot
// be read are passed over. The password is kept for the open and never shown.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/input_file.h"
#include "smux/codec/smux_codec.h"
#include "snmp/objects.h"

namespace {

SmuxPeer gPeer;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Next word of the line, quoted or bare. 1 word, 0 end of line (or comment),
// -1 unterminated quote.
int NextWord(std::string_view& line, std::string_view* word) {
  std::size_t i = 0;
  while (i < line.size() && IsSpace(line[i])) ++i;
  line.remove_prefix(i);
  if (line.empty() || line.front() == '#') return 0;
  if (line.front() == '"') {
    std::size_t close = line.find('"', 1);
    if (close == std::string_view::npos) return -1;
    *word = line.substr(1, close - 1);
    line.remove_prefix(close + 1);
    return 1;
  }
  std::size_t end = 0;
  while (end < line.size() && !IsSpace(line[end]) && line[end] != '#') ++end;
  *word = line.substr(0, end);
  line.remove_prefix(end);
  return 1;
}

bool CopyText(std::string_view s, char* out, std::size_t size) {
  if (s.size() >= size) return false;
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return true;
}

bool ParseEntry(std::string_view line, const char* name, SmuxPeer* out) {
  std::string_view peerName, identity, password;
  if (NextWord(line, &peerName) != 1 || peerName != name) return false;
  if (NextWord(line, &identity) != 1 || NextWord(line, &password) != 1) return false;
  auto oid = parse_oid_text(identity);
  if (!oid) return false;
  SmuxPeer p{};
  if (!CopyText(peerName, p.name, sizeof p.name) || !CopyText(password, p.password, sizeof p.password))
    return false;
  p.identity = *oid;
  *out = p;
  return true;
}

}  // namespace

SmuxPeer* getsmuxEntrybyname_from(const char* path, const char* name) {
  if (path == nullptr || name == nullptr) return nullptr;
  std::FILE* f = OpenInputFile(path);
  if (f == nullptr) return nullptr;
  char line[1024];
  bool found = false;
  bool skipping = false;  // the rest of a line longer than the buffer
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    std::size_t len = std::strlen(line);
    bool whole = len > 0 && line[len - 1] == '\n';
    bool wasSkipping = skipping;
    skipping = !whole && !std::feof(f);
    if (wasSkipping || skipping) continue;
    found = ParseEntry(std::string_view(line, len), name, &gPeer);
  }
  std::fclose(f);
  return found ? &gPeer : nullptr;
}

SmuxPeer* getsmuxEntrybyname(const char* name) { return getsmuxEntrybyname_from(kPeersFile, name); }
