// Shared by the fuzz targets: the failure check, and the one file through
// which the targets that read files get their input.
#pragma once
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// One file for the whole run, removed at exit.
inline const char* TempPath() {
  static char path[] = "/tmp/zelfuzz.XXXXXX";
  static const bool made = [] {
    int fd = mkstemp(path);
    if (fd < 0) std::abort();
    close(fd);
    std::atexit([] { unlink(path); });
    return true;
  }();
  (void)made;
  return path;
}

// Replaces the temporary file's contents with the bytes; false when it
// cannot be written (the input is then passed over).
inline bool WriteTempFile(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(TempPath(), "wb");
  if (f == nullptr) return false;
  const bool whole = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && whole;
}
