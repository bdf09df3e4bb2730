// Shared by the fuzz targets: the failure check, and the one in-memory file
// through which the targets that read files get their input.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

inline void Check(bool ok) {
  if (!ok) std::abort();
}

namespace fuzz_detail {

// A memory-backed file for the whole run: the readers open it by path as
// they open any file (a regular file to them), without a disk write per input.
inline int MemoryFile() {
  static const int fd = [] {
    const int made = memfd_create("zelfuzz", MFD_CLOEXEC);
    if (made < 0) std::abort();
    return made;
  }();
  return fd;
}

}  // namespace fuzz_detail

inline const char* TempPath() {
  static char path[32];
  static const bool made = [] {
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fuzz_detail::MemoryFile());
    return true;
  }();
  (void)made;
  return path;
}

// Replaces the file's contents with the bytes; false when it cannot be
// written (the input is then passed over).
inline bool WriteTempFile(const uint8_t* data, size_t size) {
  const int fd = fuzz_detail::MemoryFile();
  // Written over, then cut to size: the pages stay, no fresh ones per input.
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return ftruncate(fd, static_cast<off_t>(size)) == 0;
}
