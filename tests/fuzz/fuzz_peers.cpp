// The peer file reader on arbitrary files: an entry found has terminated
// texts within their fields.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "smux/lib/smux_lib.h"

namespace {

const std::string& TempPath() {
  static std::string path = [] {
    char name[] = "/tmp/zelfuzz_peers.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    return std::string(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = TempPath();
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  SmuxPeer* p = getsmuxEntrybyname_from(path.c_str(), "zelagent");
  if (p == nullptr) return 0;
  if (strnlen(p->name, sizeof p->name) >= sizeof p->name) std::abort();
  if (strnlen(p->password, sizeof p->password) >= sizeof p->password) std::abort();
  if (strcmp(p->name, "zelagent") != 0 || p->identity.len == 0) std::abort();
  return 0;
}
