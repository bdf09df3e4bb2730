// The text settings file on arbitrary contents: it always loads (the file
// exists), a community taken is terminated within its store, and a second
// load gives the same settings.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "platform/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!WriteTempFile(data, size)) return 0;

  Settings first;
  std::memset(&first, 0x5A, sizeof first);
  Check(LoadSettings(TempPath(), &first));
  Check(first.loaded);
  const size_t length = strnlen(first.fallback_community, sizeof first.fallback_community);
  Check(length < sizeof first.fallback_community);
  // No blank at either end of a value, and no line end inside it.
  if (length > 0) {
    Check(first.fallback_community[0] != ' ' && first.fallback_community[length - 1] != ' ');
    Check(std::memchr(first.fallback_community, '\n', length) == nullptr);
  }

  // A second load gives what the first took. It reads the file once more,
  // which would halve the pace: it is done for one input in four (chosen by
  // the size, so the same input always gets it), and not when the first
  // took nothing (the defaults stand either way).
  if (size % 4 != 0) return 0;
  if (length == 0 && first.credential_index_key == 0 && first.credential_mask_key == 0) return 0;
  Settings second{};
  Check(LoadSettings(TempPath(), &second));
  Check(std::strcmp(first.fallback_community, second.fallback_community) == 0);
  Check(first.credential_index_key == second.credential_index_key);
  Check(first.credential_mask_key == second.credential_mask_key);
  return 0;
}
