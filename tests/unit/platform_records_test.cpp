#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/records.h"
#include "platform_temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(CoreRecords, MissingFileFailsAtOnce) {
  CoreTempDir dir;
  char buffer[4];
  std::size_t got = 99;
  const auto start = Clock::now();
  EXPECT_EQ(ReadRecords(dir.File("none").c_str(), buffer, 0, SEEK_SET, 1, 4, &got), kRecordFail);
  EXPECT_LT(ElapsedMs(start), 90);
}

TEST(CoreRecords, ShortFileFailsAfterFiveRetryPauses) {
  CoreTempDir dir;
  WriteBytes(dir.File("short"), "ab");
  char buffer[4] = {'w', 'x', 'y', 'z'};
  std::size_t got = 99;
  const auto start = Clock::now();
  EXPECT_EQ(ReadRecords(dir.File("short").c_str(), buffer, 0, SEEK_SET, 1, 4, &got), kRecordFail);
  const long ms = ElapsedMs(start);
  EXPECT_GE(ms, 490);
  EXPECT_LT(ms, 2000);
  EXPECT_EQ(got, 0u);
}

TEST(CoreRecords, PartialRunIsSuccessAndLeavesTheRestOfTheBuffer) {
  CoreTempDir dir;
  constexpr std::size_t kSize = 148, kAsked = 162, kPresent = 100;
  std::string file(kPresent * kSize, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i / kSize);
  WriteBytes(dir.File("alert.cfg"), file + "tail");  // a partial record at the end
  std::vector<unsigned char> buffer(kAsked * kSize, 0xEE);
  std::size_t got = 0;
  ASSERT_EQ(ReadRecords(dir.File("alert.cfg").c_str(), buffer.data(), 0, SEEK_SET, kAsked, kSize,
                        &got),
            kRecordOk);
  EXPECT_EQ(got, kPresent);
  EXPECT_EQ(buffer[99 * kSize], 99);
  // fread may copy the partial record's bytes, but nothing past them.
  EXPECT_EQ(buffer[kPresent * kSize + 4], 0xEE);
  EXPECT_EQ(buffer.back(), 0xEE);
}

TEST(CoreRecords, ReadsTheRecordAtTheIndex) {
  CoreTempDir dir;
  WriteBytes(dir.File("f"), "aaaabbbbcccc");
  char buffer[5] = {};
  std::size_t got = 0;
  ASSERT_EQ(ReadRecords(dir.File("f").c_str(), buffer, 2, SEEK_SET, 1, 4, &got), kRecordOk);
  EXPECT_STREQ(buffer, "cccc");
}

TEST(CoreRecords, WriteChangesOnlyItsRecord) {
  CoreTempDir dir;
  WriteBytes(dir.File("cfg"), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  const unsigned char record[4] = {25, 0, 0, 0};
  ASSERT_EQ(WriteRecords(dir.File("cfg").c_str(), record, 0, SEEK_SET, 1, 4), kRecordOk);
  EXPECT_EQ(ReadBytes(dir.File("cfg")), std::string("\x19\0\0\0\x05\x06\x07\x08", 8));

  WriteBytes(dir.File("two"), "ab");
  ASSERT_EQ(WriteRecords(dir.File("two").c_str(), record, 0, SEEK_SET, 1, 4), kRecordOk);
  EXPECT_EQ(ReadBytes(dir.File("two")), std::string("\x19\0\0\0", 4));
}

TEST(CoreRecords, WriteCreatesAMissingFile) {
  CoreTempDir dir;
  const unsigned char record[4] = {0x10, 0x20, 0x30, 0x40};
  ASSERT_EQ(WriteRecords(dir.File("new").c_str(), record, 0, SEEK_SET, 1, 4), kRecordOk);
  EXPECT_EQ(ReadBytes(dir.File("new")), "\x10\x20\x30\x40");
  // Record size 0 counts as 1.
  ASSERT_EQ(WriteRecords(dir.File("bytes").c_str(), "xyz", 0, SEEK_SET, 3, 0), kRecordOk);
  EXPECT_EQ(ReadBytes(dir.File("bytes")), "xyz");
}

TEST(CoreRecords, WriteFailsWhereNoFileCanBe) {
  CoreTempDir dir;
  const unsigned char record[4] = {};
  EXPECT_EQ(WriteRecords(dir.File("no/such/dir").c_str(), record, 0, SEEK_SET, 1, 4), kRecordFail);
  EXPECT_EQ(WriteRecords(dir.path.c_str(), record, 0, SEEK_SET, 1, 4), kRecordFail);  // a directory
}

}  // namespace
