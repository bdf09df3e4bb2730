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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!WriteTempFile(data, size)) return 0;

  // The daemon's own store (the system name), and one store just big enough
  // for nothing or a few characters, chosen by the input (every file read
  // is an open and a read: a store size each would halve the pace); heap
  // blocks of the exact size, so the sanitizer sees a byte written past them.
  static const size_t kSmallStores[] = {1, 2, 7};
  const size_t stores[] = {128, kSmallStores[size % (sizeof kSmallStores / sizeof kSmallStores[0])]};
  AnswerFileResult first{};
  for (size_t i = 0; i < sizeof stores / sizeof stores[0]; ++i) {
    std::vector<char> store(stores[i], '\x7f');
    const AnswerFileResult r = ReadAnswerFile(TempPath(), store.data(), store.size());
    if (i == 0) first = r;
    // The outcome does not depend on the store's size.
    Check(r.found == first.found && r.failed == first.failed);
    if (r.found) {
      Check(strnlen(store.data(), store.size()) < store.size());
      (void)AnswerNumber(store.data());
    }
  }
  // A size of 0 writes nothing at all.
  char untouched = '\x7f';
  const AnswerFileResult none = ReadAnswerFile(TempPath(), &untouched, 0);
  Check(untouched == '\x7f' && none.found == first.found);

  // The number reading on the raw bytes as text.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  (void)AnswerNumber(text.data());
  return 0;
}
