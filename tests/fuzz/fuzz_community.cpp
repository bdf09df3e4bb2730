// The write-community search over arbitrary community files and host
// addresses: a community found is a terminated word without blanks that fits
// its store, and the address kind is one of the four.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "hostagent/community.h"
#include "hostagent/hostagent_test_seam.h"

// Input: the host address up to the first newline (at most 31 characters are
// used, as the daemon holds it), then the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* newline = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
  const size_t addressLength = newline != nullptr ? static_cast<size_t>(newline - data) : 0;
  char hostAddress[32] = {};
  std::memcpy(hostAddress, data, addressLength < 31 ? addressLength : 31);
  const size_t skip = newline != nullptr ? addressLength + 1 : 0;

  if (!WriteTempFile(data + skip, size - skip)) return 0;

  std::memset(AgentCommunityForTest(), 0x5A, sizeof AgentCommunityForTest());
  const bool found = FindWriteCommunityIn(TempPath(), hostAddress);
  Check(CommunityAddressKind <= 3);
  if (found) {
    const size_t length = strnlen(AgentCommunity, sizeof AgentCommunity);
    Check(length < sizeof AgentCommunity);
    Check(std::strpbrk(AgentCommunity, " \t") == nullptr);
  }
  // Without a file nothing is found and the kind is reset.
  Check(!FindWriteCommunityIn("/nonexistent/zelfuzz/snmpd.comm", hostAddress));
  Check(CommunityAddressKind == 0);
  return 0;
}
