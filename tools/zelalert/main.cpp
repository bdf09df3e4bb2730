// zelalert: builds the daemon's alert file from its readable source and
// shows a built alert file in the same readable form.
//   zelalert compile alert.txt alert.cfg
//   zelalert print alert.cfg
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "monitor/alert_source.h"
#include "platform/input_file.h"
#include "platform/paths.h"

namespace {

constexpr long kMaxSourceBytes = 1 << 20;

int Usage() {
  std::fputs("usage: zelalert compile SOURCE.txt OUTPUT.cfg\n"
             "       zelalert print FILE.cfg\n", stderr);
  return 2;
}

// As the daemon opens its files: never waits on a FIFO, takes a regular
// file of bounded size only, and no link someone else may have planted.
std::FILE* OpenSource(const char* path) {
  InputFileProblem problem;
  std::FILE* f = OpenInputFile(path, &problem);
  if (f == nullptr) std::fprintf(stderr, "zelalert: %s\n", problem.text);
  return f;
}

bool ReadWholeFile(const char* path, std::string& out, long limit) {
  std::FILE* f = OpenSource(path);
  if (f == nullptr) return false;
  char buffer[4096];
  std::size_t n;
  bool ok = true;
  out.clear();
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    out.append(buffer, n);
    if (static_cast<long>(out.size()) > limit) {
      std::fprintf(stderr, "zelalert: %s: larger than %ld bytes\n", path, limit);
      ok = false;
      break;
    }
  }
  if (ok && std::ferror(f)) {
    std::fprintf(stderr, "zelalert: %s: read error\n", path);
    ok = false;
  }
  std::fclose(f);
  return ok;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Written into a new file of its own beside the target (created
// exclusively: nothing planted there is written through) and renamed over
// it, so a running daemon never reads a half-written file. A link the
// package made (see TrustedLinkTarget) stays, its target replaced; any other
// link is replaced, never followed.
bool WriteAtomically(const char* path, const void* data, std::size_t size) {
  char target[kPathStore];
  if (!TrustedLinkTarget(path, target, sizeof target))
    std::snprintf(target, sizeof target, "%s", path);
  std::string temp = std::string(target) + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "zelalert: %s: %s\n", temp.c_str(), std::strerror(errno));
    return false;
  }
  const mode_t mask = umask(0);
  umask(mask);
  const bool written = fchmod(fd, 0666 & ~mask) == 0 && WriteAll(fd, data, size);
  const bool closed = close(fd) == 0;
  if (!written || !closed || std::rename(temp.c_str(), target) != 0) {
    std::fprintf(stderr, "zelalert: cannot write %s: %s\n", path, std::strerror(errno));
    unlink(temp.c_str());
    return false;
  }
  return true;
}

AlertRecords Table;

int Compile(const char* sourcePath, const char* outputPath) {
  std::string source;
  if (!ReadWholeFile(sourcePath, source, kMaxSourceBytes)) return 1;
  AlertSourceError error;
  if (!CompileAlertSource(source, Table, error)) {
    std::fprintf(stderr, "zelalert: %s:%d: %s\n", sourcePath, error.line, error.message.c_str());
    return 1;
  }
  return WriteAtomically(outputPath, Table, sizeof Table) ? 0 : 1;
}

int Print(const char* path) {
  std::FILE* f = OpenSource(path);
  if (f == nullptr) return 1;
  std::memset(Table, 0, sizeof Table);
  // The daemon reads whole records only, and no more than the table holds.
  const std::size_t records = std::fread(Table, kAlertRecordSize, kAlertRecords, f);
  std::fclose(f);
  if (records == 0) {
    std::fprintf(stderr, "zelalert: %s: shorter than one %d-byte record\n", path,
                 kAlertRecordSize);
    return 1;
  }
  const std::string text = FormatAlertRecords(Table, records);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "compile") == 0) return Compile(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "print") == 0) return Print(argv[2]);
  return Usage();
}
