// The helper scripts' answer files are written by programs outside the
// daemon: reading one into stores of any size stays inside the store and
// leaves a terminated text, and the number reading is defined for every text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "hostagent/scripts.h"

namespace {

// One read into a heap block of exactly `size` bytes, so the sanitizer sees
// a byte written past it; a size of 0 gets a byte that must stay untouched.
AnswerFileResult ReadStore(size_t size) {
  if (size == 0) {
    char untouched = '\x7f';
    const AnswerFileResult r = ReadAnswerFile(TempPath(), &untouched, 0);
    Check(untouched == '\x7f');
    return r;
  }
  std::vector<char> store(size, '\x7f');
  const AnswerFileResult r = ReadAnswerFile(TempPath(), store.data(), store.size());
  if (r.found) {
    Check(strnlen(store.data(), store.size()) < store.size());
    (void)AnswerNumber(store.data());
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!WriteTempFile(data, size)) return 0;

  // The daemon's own store (the system name), then one store of nothing
  // or just a few characters, chosen by the input: every file read is an
  // open and a read, so one size each would cut the pace to a third.
  const AnswerFileResult first = ReadStore(128);
  static const size_t kSmallStores[] = {0, 1, 2, 7};
  const size_t small = kSmallStores[size % (sizeof kSmallStores / sizeof kSmallStores[0])];
  const AnswerFileResult again = ReadStore(small);
  // The outcome does not depend on the store's size (a size of 0 cannot
  // fail for want of room: it takes nothing).
  Check(again.found == first.found && (small == 0 || again.failed == first.failed));

  // The number reading on the raw bytes as text.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  (void)AnswerNumber(text.data());
  return 0;
}
