// Opening the daemon's input files without blocking, regular files only.
#include "platform/input_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"

namespace {

// Opening a file goes in stages: the link rule first, then a non-blocking open of the resolved
// name, then type and size on the open descriptor, and last the stream. The outcome goes into
// Last, which the calls share, and Fail copies it to the caller. A later OpenInputFile call
// overwrites it, so LastInputFileProblem and InputFileRefused must be asked before that.
// TrustedLinkTarget leaves Last alone, so other code can apply the link rule without losing the
// last outcome.
InputFileProblem Last;

const char* KindName(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::FILE* Fail(InputFileProblem* problem) {
  if (problem != nullptr) *problem = Last;
  return nullptr;
}

bool OwnedByUs(const struct stat& info) { return info.st_uid == 0 || info.st_uid == geteuid(); }

}  // namespace

bool TrustedLinkTarget(const char* path, char* target, std::size_t targetSize) {
  if (targetSize == 0) return false;
  std::snprintf(target, targetSize, "%s", path);
  struct stat link {};
  // A path that is no link, or that lstat cannot find, gives true with the path unchanged, so a
  // missing file is reported by the open that follows.
  if (lstat(path, &link) != 0 || !S_ISLNK(link.st_mode)) return true;
  char directory[kPathStore];
  DirectoryOf(path, directory);
  struct stat parent {};
  // The directory counts too, since whoever can write there can swap the link: one with mode 1777
  // is refused even when root owns it.
  if (!OwnedByUs(link) || stat(directory, &parent) != 0 || !OwnedByUs(parent) ||
      (parent.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return false;
  char text[kPathStore];
  const ssize_t n = readlink(path, text, sizeof text - 1);
  if (n <= 0) return false;
  text[n] = '\0';
  // A relative link text counts from the link's own directory: /etc/opt/a holding ../b becomes
  // /etc/opt/../b.
  const int length = text[0] == '/' ? std::snprintf(target, targetSize, "%s", text)
                                    : std::snprintf(target, targetSize, "%s/%s", directory, text);
  return length > 0 && static_cast<std::size_t>(length) < targetSize;
}

std::FILE* OpenInputFile(const char* path, InputFileProblem* problem) {
  Last = InputFileProblem{};
  if (path == nullptr) {
    Last.status = InputFileStatus::Missing;
    return Fail(problem);
  }
  char target[kPathStore];
  if (!TrustedLinkTarget(path, target, sizeof target)) {
    Last.status = InputFileStatus::UntrustedLink;
    std::snprintf(Last.text, sizeof Last.text,
                  "%s: a symbolic link that is not followed (made by another user or in a "
                  "directory others can write to)",
                  path);
    return Fail(problem);
  }
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = open(target, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ELOOP) {
    Last.status = InputFileStatus::UntrustedLink;
    std::snprintf(Last.text, sizeof Last.text, "%s: a link to another link, not followed", path);
    return Fail(problem);
  }
  if (fd < 0) {
    Last.status = InputFileStatus::Missing;
    std::snprintf(Last.text, sizeof Last.text, "%s: %s", path, std::strerror(errno));
    return Fail(problem);
  }
  // Checked on the descriptor, so the file judged is the one that is read, even if the name is
  // replaced meanwhile.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Last.status = InputFileStatus::NotRegular;
    std::snprintf(Last.text, sizeof Last.text, "%s: %s, not a regular file", path,
                  KindName(st.st_mode));
    close(fd);
    return Fail(problem);
  }
  if (st.st_size > kMaxInputFileBytes) {
    Last.status = InputFileStatus::TooLarge;
    std::snprintf(Last.text, sizeof Last.text, "%s: %lld bytes, more than the %ld taken", path,
                  static_cast<long long>(st.st_size), kMaxInputFileBytes);
    close(fd);
    return Fail(problem);
  }
  // O_NONBLOCK stays: reads of a regular file never wait on it.
  std::FILE* file = fdopen(fd, "r");
  // fdopen owns the descriptor only when it succeeds; the text is made before the close, which may
  // change errno.
  if (file == nullptr) {
    Last.status = InputFileStatus::Missing;
    std::snprintf(Last.text, sizeof Last.text, "%s: %s", path, std::strerror(errno));
    close(fd);
    return Fail(problem);
  }
  if (problem != nullptr) *problem = Last;
  return file;
}

const InputFileProblem& LastInputFileProblem() { return Last; }

bool InputFileRefused() {
  return Last.status == InputFileStatus::NotRegular || Last.status == InputFileStatus::TooLarge ||
         Last.status == InputFileStatus::UntrustedLink;
}
