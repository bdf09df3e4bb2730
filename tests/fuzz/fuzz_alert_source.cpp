// The readable alert messages compiled by zelalert: any source either fails
// with a line inside the text or gives a table that prints back to a source
// compiling to the same messages. Any table prints to a source that compiles
// back to it too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "monitor/alert_source.h"

namespace {

constexpr std::size_t kMaxText = kAlertRecordSize - 1;
constexpr std::size_t kRawRecords = 8;

// A record as the daemon reads it: its text up to a NUL or 147 characters,
// zero after.
void Normalise(AlertRecords& table) {
  for (auto& record : table) {
    // memchr, not a byte loop: the fuzzer traces every comparison in this file.
    const void* end = std::memchr(record, 0, kMaxText);
    const std::size_t n = end != nullptr ? static_cast<std::size_t>(static_cast<const uint8_t*>(end) - record)
                                         : kMaxText;
    std::memset(record + n, 0, kAlertRecordSize - n);
  }
}

void CheckPrintsBack(const AlertRecords& table, std::size_t records = kAlertRecords) {
  static AlertRecords expected, again;
  std::memcpy(expected, table, sizeof expected);
  Normalise(expected);
  const std::string text = FormatAlertRecords(table, records);
  AlertSourceError error;
  Check(CompileAlertSource(text, again, error));
  Check(std::memcmp(expected, again, sizeof again) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  static AlertRecords table;
  AlertSourceError error;
  if (CompileAlertSource(source, table, error)) {
    CheckPrintsBack(table);
  } else {
    Check(error.line >= 1 && !error.message.empty());
    std::size_t lines = 1;
    for (char c : source) lines += c == '\n';
    Check(static_cast<std::size_t>(error.line) <= lines);
  }

  // The first bytes taken as a record table: a few records, as every record
  // goes through the same printing; the rest stays empty.
  static AlertRecords raw;
  constexpr std::size_t kRawBytes = kRawRecords * kAlertRecordSize;
  std::memset(raw, 0, sizeof raw);
  std::memcpy(raw, data, size < kRawBytes ? size : kRawBytes);
  CheckPrintsBack(raw, kRawRecords);
  return 0;
}
