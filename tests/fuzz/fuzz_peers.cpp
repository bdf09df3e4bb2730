// The peer file reader on arbitrary files: an entry found has terminated
// texts within their fields.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "smux/codec/smux_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* path = TempPath();
  if (!WriteTempFile(data, size)) return 0;
  SmuxPeer* p = getsmuxEntrybyname_from(path, "zelagent");
  if (p == nullptr) return 0;
  if (strnlen(p->name, sizeof p->name) >= sizeof p->name) std::abort();
  if (strnlen(p->password, sizeof p->password) >= sizeof p->password) std::abort();
  if (strcmp(p->name, "zelagent") != 0 || p->identity.len == 0) std::abort();
  return 0;
}
