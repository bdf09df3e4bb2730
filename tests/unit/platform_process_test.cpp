#include <gtest/gtest.h>

#include <cstdarg>
#include <span>
#include <string>
#include <unistd.h>

#include "platform/process.h"
#include "platform_temp_dir.h"

namespace {

TEST(CorePidFile, ProcessIdAndLineEnd) {
  CoreTempDir dir;
  const std::string path = dir.File("zelagent.pid");
  WriteBytes(path, "99999999 old content");
  ASSERT_TRUE(WritePidFileAt(path.c_str(), 1234));
  EXPECT_EQ(ReadBytes(path), "1234\n");
}

TEST(CorePidFile, NeverWritesThroughALink) {
  CoreTempDir dir;
  WriteBytes(dir.File("target"), "keep");
  ASSERT_EQ(symlink(dir.File("target").c_str(), dir.File("link.pid").c_str()), 0);
  EXPECT_FALSE(WritePidFileAt(dir.File("link.pid").c_str(), 1234));
  EXPECT_EQ(ReadBytes(dir.File("target")), "keep");
  EXPECT_FALSE(WritePidFileAt(dir.File("no/dir.pid").c_str(), 1234));
}

TEST(CoreFatalExitDeathTest, StatusOneAndTheReasonOnStandardError) {
  EXPECT_EXIT(
      {
        std::fputs("buffered", stdout);  // not flushed: exit handlers do not run
        FatalExit("InitIPCModule did NOT work, RetCode=%d", 22);  // before any detach
      },
      ::testing::ExitedWithCode(1), "^InitIPCModule did NOT work, RetCode=22$");
}

std::string Reason(std::size_t size, const char* format, ...) {
  std::string out(size, 'x');
  va_list args;
  va_start(args, format);
  const std::size_t n = FormatExitReason(std::span<char>(out.data(), out.size()), format, args);
  va_end(args);
  EXPECT_EQ(out[n], '\0');
  return out.substr(0, n);
}

// The reason is one line, cut to its buffer.
TEST(CoreExitReason, OneLineCutToFit) {
  EXPECT_EQ(Reason(kExitReasonSize, "InitIPCModule did NOT work, RetCode=%d", 22),
            "InitIPCModule did NOT work, RetCode=22");
  EXPECT_EQ(Reason(kExitReasonSize, "no entry in %s", "/etc/a\nb\r"), "no entry in /etc/a b ");
  EXPECT_EQ(Reason(6, "%s", "abcdefgh"), "abcde");
  EXPECT_EQ(Reason(1, "%s", "abc"), "");
}

}  // namespace
