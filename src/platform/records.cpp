// Fixed-size binary record files, read and written byte for byte.
#include "platform/records.h"

#include <climits>
#include <cstdio>

#include "platform/input_file.h"
#include "platform/wait.h"

namespace {

constexpr int kReadAttempts = 6;
constexpr int kRetryPauseMs = 100;

// Byte offset of a record; false when it does not fit a file offset.
bool RecordOffset(long firstRecord, std::size_t size, long* offset) {
  if (size > static_cast<std::size_t>(LONG_MAX)) return false;
  return !__builtin_mul_overflow(firstRecord, static_cast<long>(size), offset);
}

}  // namespace

int ReadRecords(const char* path, void* buffer, long firstRecord, int origin,
                std::size_t count, std::size_t size, std::size_t* recordsRead) {
  std::FILE* file = OpenInputFile(path);
  if (file == nullptr) return kRecordFail;
  long offset = 0;
  int result = kRecordFail;
  if (RecordOffset(firstRecord, size, &offset)) {
    // A file being rewritten by another program may be short for a moment.
    for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
      if (std::fseek(file, offset, origin) == 0) {
        const std::size_t got = size == 0 ? 0 : std::fread(buffer, size, count, file);
        if (recordsRead != nullptr) *recordsRead = got;
        if (got >= 1) {
          result = kRecordOk;
          break;
        }
      }
      if (attempt < kReadAttempts) SleepMilliseconds(kRetryPauseMs);
    }
  }
  std::fclose(file);
  return result;
}

int WriteRecords(const char* path, const void* buffer, long firstRecord, int origin,
                 std::size_t count, std::size_t size) {
  if (size == 0) size = 1;
  std::FILE* file = std::fopen(path, "r+b");
  if (file == nullptr) file = std::fopen(path, "ab");
  if (file == nullptr) return kRecordFail;
  long offset = 0;
  int result = kRecordFail;
  if (RecordOffset(firstRecord, size, &offset) && std::fseek(file, offset, origin) == 0 &&
      std::fwrite(buffer, size, count, file) == count)
    result = kRecordOk;
  // The bytes reach the file only at the close; a failure there is a failed write.
  if (std::fclose(file) != 0) result = kRecordFail;
  return result;
}
