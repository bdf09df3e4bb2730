// zelalert: builds the daemon's alert file from its readable source and
// shows a built alert file in the same readable form.
//   zelalert compile alert.txt alert.cfg
//   zelalert print alert.cfg
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "monitor/alert_source.h"

namespace {

constexpr long kMaxSourceBytes = 1 << 20;

int Usage() {
  std::fputs("usage: zelalert compile SOURCE.txt OUTPUT.cfg\n"
             "       zelalert print FILE.cfg\n", stderr);
  return 2;
}

bool ReadWholeFile(const char* path, std::string& out, long limit) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "zelalert: %s: %s\n", path, std::strerror(errno));
    return false;
  }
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

// Written beside the target and renamed over it, so a running daemon never
// reads a half-written file.
bool WriteAtomically(const char* path, const void* data, std::size_t size) {
  const std::string temp = std::string(path) + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "zelalert: %s: %s\n", temp.c_str(), std::strerror(errno));
    return false;
  }
  const bool written = std::fwrite(data, 1, size, f) == size;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed || std::rename(temp.c_str(), path) != 0) {
    std::fprintf(stderr, "zelalert: cannot write %s: %s\n", path, std::strerror(errno));
    std::remove(temp.c_str());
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
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "zelalert: %s: %s\n", path, std::strerror(errno));
    return 1;
  }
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
