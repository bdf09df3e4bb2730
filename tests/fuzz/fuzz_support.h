// Shared by the fuzz targets: the failure check, and the one in-memory file
// through which the targets that read files get their input.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

inline void Check(bool ok) {
  if (!ok) std::abort();
}

namespace fuzz_detail {

// The one input file of the run: a regular file in a directory of its own
// in memory (/dev/shm; TMPDIR or /tmp where there is none), opened by path
// as the readers open any file, without a disk write per input. Not a
// /proc/self/fd link to a memory file: the readers follow no link they
// cannot trust. Both go at the end of the run (a crash leaves them).
struct InputFile {
  char dir[64] = "";
  char path[80] = "";
  int fd = -1;
};

inline void RemoveInputFile();

inline InputFile& Input() {
  static InputFile file;
  static const bool made = [] {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
    if (base == nullptr || base[0] == '\0') base = "/tmp";
    std::snprintf(file.dir, sizeof file.dir, "%s/zelfuzz-XXXXXX", base);
    if (mkdtemp(file.dir) == nullptr) std::abort();
    std::snprintf(file.path, sizeof file.path, "%s/input", file.dir);
    file.fd = open(file.path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file.fd < 0) std::abort();
    std::atexit(RemoveInputFile);
    return true;
  }();
  (void)made;
  return file;
}

inline void RemoveInputFile() {
  InputFile& file = Input();
  unlink(file.path);
  rmdir(file.dir);
}

}  // namespace fuzz_detail

inline const char* TempPath() { return fuzz_detail::Input().path; }

// Replaces the file's contents with the bytes; false when it cannot be
// written (the input is then passed over).
inline bool WriteTempFile(const uint8_t* data, size_t size) {
  const int fd = fuzz_detail::Input().fd;
  // Written over, then cut to size: the pages stay, no fresh ones per input.
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return ftruncate(fd, static_cast<off_t>(size)) == 0;
}
