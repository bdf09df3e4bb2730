// Finding a community that the local SNMP agent accepts for writing from this host.
#include "hostagent/community.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/host_identity.h"
#include "platform/input_file.h"
#include "platform/process.h"

namespace {

char TheAgentCommunity[52];
uint16_t TheCommunityAddressKind = 0;

}  // namespace

const char (&AgentCommunity)[52] = TheAgentCommunity;
const uint16_t& CommunityAddressKind = TheCommunityAddressKind;

char (&AgentCommunityForTest())[52] { return TheAgentCommunity; }
uint16_t& CommunityAddressKindForTest() { return TheCommunityAddressKind; }

namespace {

constexpr const char* kAnyAddress = "0.0.0.0";
constexpr const char* kLoopbackAddress = "127.0.0.1";
constexpr std::size_t kLineStore = 100;  // the 99 characters of a line considered, and the zero byte
constexpr const char* kFieldSeparators = " \t\r\n";
constexpr std::size_t kAccessField = 3;  // COMMUNITY ADDRESS ACCESS

bool Contains(const char* line, const char* part) { return std::strstr(line, part) != nullptr; }

// One physical line, however long: its first 99 characters go into line,
// the rest is passed over, so the tail of a long line is never read as a
// line of its own. false at the end of the file.
bool ReadLine(std::FILE* file, char (&line)[kLineStore]) {
  if (std::fgets(line, sizeof line, file) == nullptr) return false;
  const std::size_t length = std::strlen(line);
  if (length + 1 == sizeof line && line[length - 1] != '\n') {
    int c;
    while ((c = std::getc(file)) != EOF && c != '\n') {
    }
  }
  return true;
}

// The line grants write access: its access field (the third word, after an
// "ip" prefix is dropped) is WRITE or write. A word elsewhere, as in a
// comment after a READ, does not count.
bool GrantsWrite(const char* line) {
  if (line[0] == 'i' && line[1] == 'p') {
    const std::size_t length = std::strlen(line);
    line += length < 3 ? length : 3;
  }
  std::string_view rest(line);
  for (std::size_t field = 1;; ++field) {
    const std::size_t start = rest.find_first_not_of(kFieldSeparators);
    if (start == std::string_view::npos) return false;
    rest.remove_prefix(start);
    const std::string_view word = rest.substr(0, rest.find_first_of(kFieldSeparators));
    if (field == kAccessField) return word == "WRITE" || word == "write";
    rest.remove_prefix(word.size());
  }
}

// One line of the file: true when it names a community, which is then stored.
bool TakeCommunityFrom(char* line, const char* hostAddress) {
  if (line[0] == '#') return false;
  if (!GrantsWrite(line)) return false;
  if (!Contains(line, kAnyAddress) && !Contains(line, kLoopbackAddress) && !Contains(line, hostAddress))
    return false;

  // "ip" and the character after it are a prefix, not part of the community.
  if (line[0] == 'i' && line[1] == 'p') {
    std::size_t length = std::strlen(line);
    line += length < 3 ? length : 3;
  }

  if (Contains(line, kAnyAddress))
    TheCommunityAddressKind = 1;
  else if (Contains(line, kLoopbackAddress))
    TheCommunityAddressKind = 2;
  else if (Contains(line, hostAddress))
    TheCommunityAddressKind = 3;

  std::size_t wordLength = std::strcspn(line, " \t");
  if (line[wordLength] == '\0') return false;            // no blank or tab: no community
  if (wordLength >= sizeof AgentCommunity) return false;  // does not fit: never cut, look further

  std::memcpy(TheAgentCommunity, line, wordLength);
  TheAgentCommunity[wordLength] = '\0';
  return true;
}

}  // namespace

bool FindWriteCommunityIn(const char* path, const char* hostAddress) {
  TheCommunityAddressKind = 0;
  if (hostAddress == nullptr) hostAddress = "";

  std::FILE* file = OpenInputFile(path);
  if (file == nullptr) {
    // A FIFO or a device where the list should be is a mistake to mend,
    // not an empty list: the fallback community would hide it.
    if (InputFileRefused()) FatalExit("community file: %s", LastInputFileProblem().text);
    return false;
  }

  bool found = false;
  char line[kLineStore];
  while (!found && ReadLine(file, line)) found = TakeCommunityFrom(line, hostAddress);

  std::fclose(file);
  return found;
}

bool FindWriteCommunity() { return FindWriteCommunityIn(kCommunityFile, HostAddress); }

void UseFallbackCommunity(const char* community) {
  std::snprintf(TheAgentCommunity, sizeof TheAgentCommunity, "%s", community != nullptr ? community : "");
}
