// "zelagent.cfg": reading and replacing the poll count record.
#include "platform/poll_count_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/input_file.h"
#include "platform/pace.h"
#include "platform/paths.h"
#include "platform/wait.h"

namespace {

// Reading and writing pass the same gate: the link is resolved, the result opened without
// following or blocking, and the open file checked before its bytes are used. ReadPollCountFile
// reports what it found, and ChoosePollCount turns that and the stored number into the count to
// run with and whether to write it back. WritePollCountFile builds a complete new file beside the
// old one and renames it into place, so a reader finds either the old file or the new one.
constexpr int kReadAttempts = 6;
// Six attempts have five pauses between them, so a short file holds the caller for about 500 ms.
constexpr int kRetryPauseMs = 100;
constexpr std::size_t kRecordSize = sizeof(int32_t);
constexpr mode_t kNewFileMode = 0666;  // less the umask, as a file the C library creates
constexpr int64_t kMicrosPerSecond = 1000000;

// Closes its descriptor on leaving the scope. Do not copy one: both copies would close the same
// number.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// Non-blocking, so a FIFO put in the file's place cannot hold the daemon.
int OpenWithoutFollowing(const char* path) {
  return open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

PollCountFile OpenFailure(int error) {
  if (error == ENOENT) return PollCountFile::Missing;
  if (error == ELOOP) return PollCountFile::SymbolicLink;
  return PollCountFile::Unreadable;
}

bool WriteAll(int fd, const void* data, std::size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    // Zero is taken as failure, as retrying it could loop for ever.
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// The old file's bytes after the record, copied unchanged.
bool CopyTail(int from, int to) {
  uint8_t buffer[4096];
  // Starts at byte 4; an old file with fewer bytes ends at the first read, and nothing is copied.
  off_t offset = kRecordSize;
  for (;;) {
    const ssize_t n = pread(from, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(to, buffer, static_cast<std::size_t>(n))) return false;
    offset += n;
  }
}

// The directory entry of the rename reaches the disk too; a file system
// that cannot sync a directory is no failure.
void SyncDirectoryOf(const char* path);

void SyncDirectoryOf(const char* path) {
  char directory[kPathStore];
  DirectoryOf(path, directory);
  Descriptor dir{open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) fsync(dir.fd);
}

mode_t CurrentUmask() {
  // umask can only be read by setting it, so the old value is put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

PollCountFile ReadPollCountFile(const char* path, int32_t* value) {
  char target[kPathStore];
  if (!TrustedLinkTarget(path, target, sizeof target)) return PollCountFile::SymbolicLink;
  Descriptor file{OpenWithoutFollowing(target)};
  if (file.fd < 0) return OpenFailure(errno);
  struct stat info {};
  if (fstat(file.fd, &info) != 0) return PollCountFile::Unreadable;
  if (!S_ISREG(info.st_mode)) return PollCountFile::NotRegular;
  if (info.st_size > kMaxInputFileBytes) return PollCountFile::TooLarge;
  uint8_t record[kRecordSize];
  for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
    // Each attempt reads from offset 0 again, so bytes of two attempts are never mixed; value is
    // set only on a full record.
    const ssize_t n = pread(file.fd, record, sizeof record, 0);
    if (n < 0 && errno != EINTR) return PollCountFile::Unreadable;
    if (n == static_cast<ssize_t>(sizeof record)) {
      std::memcpy(value, record, sizeof record);
      return PollCountFile::Ok;
    }
    if (attempt < kReadAttempts) SleepMilliseconds(kRetryPauseMs);
  }
  return PollCountFile::Short;
}

bool WritePollCountFile(const char* path, int32_t value) {
  char target[kPathStore];
  if (!TrustedLinkTarget(path, target, sizeof target)) return false;
  // From here the link's target is the file: the temporary lies in its directory, and the rename
  // leaves the link in place.
  path = target;
  Descriptor old{OpenWithoutFollowing(path)};
  struct stat info {};
  if (old.fd < 0) {
    if (errno != ENOENT) return false;
  } else if (fstat(old.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }

  char temporary[kPathStore + 8];
  if (std::snprintf(temporary, sizeof temporary, "%s.XXXXXX", path) >=
      static_cast<int>(sizeof temporary))
    return false;
  Descriptor fresh{mkostemp(temporary, O_CLOEXEC)};
  if (fresh.fd < 0) return false;

  uint8_t record[kRecordSize];
  std::memcpy(record, &value, sizeof record);
  // With umask 022 a new file gets 0644.
  const mode_t mode = old.fd >= 0 ? (info.st_mode & 07777) : (kNewFileMode & ~CurrentUmask());
  // Flushed before the rename, or a crash could leave the name on a file whose data never reached
  // the disk. An oversized old file loses its tail, since its content counts as damage.
  bool written = fchmod(fresh.fd, mode) == 0 && WriteAll(fresh.fd, record, sizeof record) &&
                 (old.fd < 0 || info.st_size > kMaxInputFileBytes || CopyTail(old.fd, fresh.fd)) &&
                 fsync(fresh.fd) == 0;
  // Keep the owner when the file was someone else's (only root may give it back).
  if (written && old.fd >= 0 && (info.st_uid != geteuid() || info.st_gid != getegid()))
    (void)!fchown(fresh.fd, info.st_uid, info.st_gid);
  // Taken out of the Descriptor so it is not closed twice; the close is checked because a write
  // error may show only there.
  const int fd = fresh.fd;
  fresh.fd = -1;
  if (close(fd) != 0) written = false;
  if (!written || rename(temporary, path) != 0) {
    unlink(temporary);
    return false;
  }
  SyncDirectoryOf(path);
  return true;
}

PollCountChoice ChoosePollCount(PollCountFile file, int32_t stored, int32_t pollTick) {
  const int32_t fallback = DefaultPollCount(pollTick);
  switch (file) {
    case PollCountFile::Ok:
      break;
    case PollCountFile::Missing:
      return {fallback, true, nullptr};  // the first start: nothing to say
    case PollCountFile::SymbolicLink:
      // Not written back, as WritePollCountFile would refuse such a link too.
      return {fallback, false,
              "is a symbolic link that is not followed (made by another user or in a directory "
              "others can write to)"};
    case PollCountFile::NotRegular:
      return {fallback, false, "is not a regular file"};
    case PollCountFile::Short:
      return {fallback, true, "holds less than its 4 bytes"};
    case PollCountFile::Unreadable:
      return {fallback, true, "cannot be read"};
    case PollCountFile::TooLarge:
      return {fallback, true, "is larger than a poll count file ever is (over 1 MiB)"};
  }
  if (stored < 1) return {fallback, true, "holds a poll count below 1"};
  if (!PollCountAllowed(stored, pollTick))
    return {fallback, true, "holds a poll count that would poll the UPS service less than once a day"};
  return {stored, false, nullptr};
}

bool PollCountAllowed(int64_t count, int32_t pollTick) {
  // In 64 bits, as a day is 86400000000 microseconds: a tick of 200000 allows up to 432000 ticks.
  const int64_t tickMicros = pollTick > 0 ? pollTick : kMicrosPerSecond;
  return count >= 1 && count <= kLongestQuietPollSeconds * kMicrosPerSecond / tickMicros;
}
