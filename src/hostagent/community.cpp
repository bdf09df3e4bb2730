// Finding a community that the local SNMP agent accepts for writing from this host.
#include "hostagent/community.h"

#include <cstdio>
#include <cstring>

#include "platform/host_identity.h"
#include "platform/input_file.h"
#include "platform/process.h"

char AgentCommunity[52];
uint16_t CommunityAddressKind = 0;

namespace {

constexpr const char* kAnyAddress = "0.0.0.0";
constexpr const char* kLoopbackAddress = "127.0.0.1";
constexpr std::size_t kLinePart = 100;  // 99 characters and the zero byte

bool Contains(const char* line, const char* part) { return std::strstr(line, part) != nullptr; }

// One part of the file as read: true when it names a community, which is then stored.
bool TakeCommunityFrom(char* line, const char* hostAddress) {
  if (line[0] == '#') return false;
  if (!Contains(line, "WRITE") && !Contains(line, "write")) return false;
  if (!Contains(line, kAnyAddress) && !Contains(line, kLoopbackAddress) && !Contains(line, hostAddress))
    return false;

  // "ip" and the character after it are a prefix, not part of the community.
  if (line[0] == 'i' && line[1] == 'p') {
    std::size_t length = std::strlen(line);
    line += length < 3 ? length : 3;
  }

  if (Contains(line, kAnyAddress))
    CommunityAddressKind = 1;
  else if (Contains(line, kLoopbackAddress))
    CommunityAddressKind = 2;
  else if (Contains(line, hostAddress))
    CommunityAddressKind = 3;

  std::size_t wordLength = std::strcspn(line, " \t");
  if (line[wordLength] == '\0') return false;            // no blank or tab: no community
  if (wordLength >= sizeof AgentCommunity) return false;  // does not fit: never cut, look further

  std::memcpy(AgentCommunity, line, wordLength);
  AgentCommunity[wordLength] = '\0';
  return true;
}

}  // namespace

bool FindWriteCommunityIn(const char* path, const char* hostAddress) {
  CommunityAddressKind = 0;
  if (hostAddress == nullptr) hostAddress = "";

  std::FILE* file = OpenInputFile(path);
  if (file == nullptr) {
    // A FIFO or a device where the list should be is a mistake to mend,
    // not an empty list: the fallback community would hide it.
    if (InputFileRefused()) FatalExit("community file: %s", LastInputFileProblem().text);
    return false;
  }

  bool found = false;
  char line[kLinePart];
  while (!found && std::fgets(line, sizeof line, file) != nullptr) found = TakeCommunityFrom(line, hostAddress);

  std::fclose(file);
  return found;
}

bool FindWriteCommunity() { return FindWriteCommunityIn(kCommunityFile, HostAddress); }

void UseFallbackCommunity(const char* community) {
  std::snprintf(AgentCommunity, sizeof AgentCommunity, "%s", community != nullptr ? community : "");
}
