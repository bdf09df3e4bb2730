/*
 * Checks how the daemon gets its polling pace from the command line and from the poll count file.
 * The -p option sets the tick in microseconds, and the tick decides the default count, about five
 * seconds of polling. ReadPollCount then takes the count from the file or falls back to that
 * default, and WriteDefaultPollCount, called after it, stores a default that was used. Tick, count
 * and log sink belong to the whole process, so tests set what they need first and reset it
 * afterwards.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/event_log.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/main_loop.h"
#include "platform/paths.h"
#include "platform_temp_dir.h"
#include "platform/platform_test_seam.h"

namespace {

struct CommandLineCase {
  std::vector<const char*> args;  // after the program path
  bool valid;
  int32_t tick;                   // PollTick when valid
};

class CoreCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CoreCommandLine, PollRateSetsTheTick) {
  const CommandLineCase& c = GetParam();
  std::vector<char*> argv{const_cast<char*>("/opt/ups/zelagent")};
  for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
  // Starts from a known tick, so a value left by another case cannot be mistaken for a parsed one.
  PollTickForTest() = kDefaultPollTick;
  EXPECT_EQ(ParseCommandLine(static_cast<int>(argv.size()), argv.data()), c.valid);
  if (c.valid) {
    EXPECT_EQ(PollTick, c.tick);
  }
  ResetPace();
}

// The rate is read as hexadecimal polls per second, and the tick is 1000000 divided by it: -p10
// means 16 and gives 62500. F4240 is 1000000 and gives 1, while one more rounds down to 0. Reading
// stops at the first character that is not a digit, so 5zz counts as 5. Rates above 7FFFFFFF are
// refused.
INSTANTIATE_TEST_SUITE_P(
    CoreCases, CoreCommandLine,
    ::testing::Values(
        CommandLineCase{{}, true, 200000}, CommandLineCase{{"-p1"}, true, 1000000},
        CommandLineCase{{"-p5"}, true, 200000}, CommandLineCase{{"-pA"}, true, 100000},
        CommandLineCase{{"-pa"}, true, 100000}, CommandLineCase{{"-p10"}, true, 62500},
        CommandLineCase{{"-pF4240"}, true, 1}, CommandLineCase{{"-pF4241"}, true, 0},
        CommandLineCase{{"-p7FFFFFFF"}, true, 0}, CommandLineCase{{"-p0x10"}, true, 62500},
        CommandLineCase{{"-p0X10"}, true, 62500}, CommandLineCase{{"-p5zz"}, true, 200000},
        CommandLineCase{{"-p5", "-pA"}, true, 100000},
        // Unusable rates and anything that is not "-p".
        CommandLineCase{{"-p"}, false, 0}, CommandLineCase{{"-p0"}, false, 0},
        CommandLineCase{{"-p0x"}, false, 0}, CommandLineCase{{"-pzz"}, false, 0},
        CommandLineCase{{"-p-5"}, false, 0}, CommandLineCase{{"-p80000000"}, false, 0},
        CommandLineCase{{"-p100000000"}, false, 0}, CommandLineCase{{"-p", "5"}, false, 0},
        CommandLineCase{{"x"}, false, 0}, CommandLineCase{{"-pA", "x"}, false, 0},
        CommandLineCase{{"-P5"}, false, 0}));

TEST(CoreDefaultPollCount, FiveSecondsOfTicks) {
  // The result is whole ticks per second times five. 300000 goes 3 times into a second and gives
  // 15, not 16. A tick of 0 gives 1.
  const std::pair<int32_t, int32_t> cases[] = {
      {200000, 25}, {1000000, 5}, {100000, 50}, {62500, 80}, {1, 5000000}, {0, 1}, {300000, 15}};
  for (const auto& [tick, count] : cases) EXPECT_EQ(DefaultPollCount(tick), count) << tick;
}

// Usage errors end the daemon before anything is set up, with the usage text
// exactly and no line end.
TEST(CoreUsageDeathTest, UsageTextAndStatusOne) {
  // This case has a valid rate, so it is the path of 301 characters that is refused. The usage
  // text must still show it in full.
  const std::string longPath = "/" + std::string(300, 'p');
  const std::vector<std::vector<const char*>> cases = {
      {"/opt/ups/zelagent", "-p", "5"}, {"/opt/ups/zelagent", "x"}, {"/opt/ups/zelagent", "-p0"},
      {longPath.c_str(), "-p5"}};
  for (const auto& args : cases) {
    std::vector<char*> argv;
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    const std::string expected = std::string("^Use: ") + args[0] + " \\[-p PollRate\\]$";
    EXPECT_EXIT(RunDaemon(static_cast<int>(argv.size() - 1), argv.data()),
                ::testing::ExitedWithCode(1), expected)
        << args[1];
  }
}

class CorePollCountFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Places the count file beside the program path, inside the temporary directory.
    ASSERT_TRUE(BuildPaths(dir.File("zelagent").c_str(), nullptr));
    PollTickForTest() = kDefaultPollTick;
  }
  void TearDown() override { ResetPace(); }
  std::string Cfg() const { return dir.File("zelagent.cfg"); }
  // Builds the file's content: the count as four bytes in the host's own order.
  static std::string Record(int32_t v) {
    std::string r(4, '\0');
    std::memcpy(r.data(), &v, 4);
    return r;
  }
  CoreTempDir dir;
};

TEST_F(CorePollCountFile, MissingFileGetsTheDefault) {
  PollTickForTest() = 100000;
  ReadPollCount();
  EXPECT_EQ(PollCount, 50);
  // Written only once the daemon has detached.
  EXPECT_FALSE(std::filesystem::exists(Cfg()));
  WriteDefaultPollCount();
  EXPECT_EQ(ReadBytes(Cfg()), Record(50));
}

TEST_F(CorePollCountFile, ShortOrBelowOneIsReplaced) {
  for (const std::string& content : {std::string("ab"), Record(0), Record(-7)}) {
    WriteBytes(Cfg(), content);
    // 3 is neither the default nor in the file, so finding 25 afterwards proves that the count was
    // really replaced.
    PollCountForTest() = 3;
    ::testing::internal::CaptureStderr();
    ReadPollCount();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("(the default) used"), std::string::npos);
    EXPECT_EQ(PollCount, 25);
    EXPECT_EQ(ReadBytes(Cfg()), content);
    WriteDefaultPollCount();
    EXPECT_EQ(ReadBytes(Cfg()), Record(25));
  }
}

TEST_F(CorePollCountFile, AnyValueASetAcceptsIsKeptWithTheFileUntouched) {
  // 432000 polls of 0.2 s make 86400 s, exactly one day. The tail shows that bytes behind the
  // record do not matter and that an accepted file is not rewritten.
  for (int32_t value : {1, 432000}) {  // up to a poll a day at the 200 ms tick
    const std::string content = Record(value) + "tail";
    WriteBytes(Cfg(), content);
    ReadPollCount();
    WriteDefaultPollCount();
    EXPECT_EQ(PollCount, value);
    EXPECT_EQ(ReadBytes(Cfg()), content);
  }
}

std::vector<std::pair<int, std::string>> LoggedLines;

// A count no SET accepts is damage: the default replaces it, and the event
// log says so at warning (standard error is gone once the daemon detached).
TEST_F(CorePollCountFile, ACountNoSetAcceptsIsReplacedAndLogged) {
  LoggedLines.clear();
  EventLogSink = [](int priority, const char* line) { LoggedLines.emplace_back(priority, line); };
  WriteBytes(Cfg(), Record(863484672) + "tail");
  ReadPollCount();
  WriteDefaultPollCount();
  // The sink is removed before the checks, so a failing ASSERT cannot leave it installed for later
  // tests.
  EventLogSink = nullptr;
  EXPECT_EQ(PollCount, 25);
  // Just the four bytes of the record are replaced; the tail survives.
  EXPECT_EQ(ReadBytes(Cfg()), Record(25) + "tail");
  ASSERT_EQ(LoggedLines.size(), 1u);
  EXPECT_EQ(LoggedLines[0].first, LOG_WARNING);
  EXPECT_NE(LoggedLines[0].second.find("holds a poll count that would poll the UPS service less "
                                       "than once a day: poll count 25 (the default) used"),
            std::string::npos)
      << LoggedLines[0].second;
}

}  // namespace
