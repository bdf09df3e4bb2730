// zelagent.cfg: read without following links or blocking on odd files,
// replaced whole through a temporary file, and what start-up makes of it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/input_file.h"
#include "platform/poll_count_file.h"
#include "platform_temp_dir.h"

using namespace std::string_literals;

namespace {

std::string Le32(int32_t value) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// Every name in the directory but the given one: no temporary file left.
std::vector<std::string> Others(const CoreTempDir& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    const std::string name = entry.path().filename().string();
    if (name != keep) names.push_back(name);
  }
  return names;
}

struct ReadCase {
  const char* what;
  void (*prepare)(const CoreTempDir& dir, const std::string& cfg);
  PollCountFile result;
  int32_t value;  // when Ok
};

const ReadCase kReadCases[] = {
    {"record", [](const CoreTempDir&, const std::string& cfg) { WriteBytes(cfg, Le32(40)); },
     PollCountFile::Ok, 40},
    {"record with a tail", [](const CoreTempDir&, const std::string& cfg) { WriteBytes(cfg, Le32(-3) + "TAIL"); },
     PollCountFile::Ok, -3},
    {"missing", [](const CoreTempDir&, const std::string&) {}, PollCountFile::Missing, 0},
    {"empty", [](const CoreTempDir&, const std::string& cfg) { WriteBytes(cfg, ""); }, PollCountFile::Short, 0},
    {"two bytes", [](const CoreTempDir&, const std::string& cfg) { WriteBytes(cfg, "\x07\x00"s); },
     PollCountFile::Short, 0},
    // A link of our own in a directory only we can write to is followed
    // (a package links the file into /var), one link deep.
    {"own link to a record",
     [](const CoreTempDir& dir, const std::string& cfg) {
       WriteBytes(dir.File("target"), Le32(40));
       ASSERT_EQ(symlink("target", cfg.c_str()), 0);
     },
     PollCountFile::Ok, 40},
    {"own link to a missing target",
     [](const CoreTempDir& dir, const std::string& cfg) {
       ASSERT_EQ(symlink(dir.File("target").c_str(), cfg.c_str()), 0);
     },
     PollCountFile::Missing, 0},
    {"own link to a link",
     [](const CoreTempDir& dir, const std::string& cfg) {
       WriteBytes(dir.File("final"), Le32(40));
       ASSERT_EQ(symlink(dir.File("final").c_str(), dir.File("target").c_str()), 0);
       ASSERT_EQ(symlink(dir.File("target").c_str(), cfg.c_str()), 0);
     },
     PollCountFile::SymbolicLink, 0},
    // In a directory others can write to, a link may be anyone's.
    {"link in a shared directory",
     [](const CoreTempDir& dir, const std::string& cfg) {
       WriteBytes(dir.File("target"), Le32(40));
       ASSERT_EQ(symlink(dir.File("target").c_str(), cfg.c_str()), 0);
       ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
     },
     PollCountFile::SymbolicLink, 0},
    {"link to nothing in a shared directory",
     [](const CoreTempDir& dir, const std::string& cfg) {
       ASSERT_EQ(symlink(dir.File("target").c_str(), cfg.c_str()), 0);
       ASSERT_EQ(chmod(dir.path.c_str(), 0770), 0);
     },
     PollCountFile::SymbolicLink, 0},
    {"fifo", [](const CoreTempDir&, const std::string& cfg) { ASSERT_EQ(mkfifo(cfg.c_str(), 0600), 0); },
     PollCountFile::NotRegular, 0},
    {"directory", [](const CoreTempDir&, const std::string& cfg) { std::filesystem::create_directory(cfg); },
     PollCountFile::NotRegular, 0},
    {"in a missing directory",
     [](const CoreTempDir&, const std::string&) {}, PollCountFile::Missing, 0},
    {"over the input bound",
     [](const CoreTempDir&, const std::string& cfg) {
       WriteBytes(cfg, Le32(25));
       ASSERT_EQ(truncate(cfg.c_str(), kMaxInputFileBytes + 1), 0);
     },
     PollCountFile::TooLarge, 0},
};

class CorePollCountFileRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CorePollCountFileRead, ReadsOnlyARegularFileOfItsOwn) {
  const ReadCase& c = GetParam();
  CoreTempDir dir;
  const std::string cfg =
      std::string(c.what) == "in a missing directory" ? dir.File("none/zelagent.cfg") : dir.File("zelagent.cfg");
  c.prepare(dir, cfg);
  if (::testing::Test::HasFatalFailure()) return;
  int32_t value = 12345;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadPollCountFile(cfg.c_str(), &value), c.result);
  // Only a short file is read again; nothing ever blocks.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(value, c.result == PollCountFile::Ok ? c.value : 12345);
}

INSTANTIATE_TEST_SUITE_P(CoreCases, CorePollCountFileRead, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                           std::string name = info.param.what;
                           for (char& ch : name)
                             if (ch == ' ') ch = '_';
                           return name;
                         });

// A damaged file of many megabytes is not copied along: the record alone.
TEST(CorePollCountFileWrite, AFileOverTheInputBoundIsReplacedByTheRecordAlone) {
  CoreTempDir dir;
  const std::string cfg = dir.File("zelagent.cfg");
  WriteBytes(cfg, "garbage");
  ASSERT_EQ(truncate(cfg.c_str(), 10 * kMaxInputFileBytes), 0);
  ASSERT_TRUE(WritePollCountFile(cfg.c_str(), 25));
  EXPECT_EQ(ReadBytes(cfg), Le32(25));
}

TEST(CorePollCountFileWrite, ReplacesTheRecordKeepingTheTailAndTheMode) {
  CoreTempDir dir;
  const std::string cfg = dir.File("zelagent.cfg");
  const std::string tail(10000, 'T');  // longer than one copy buffer
  WriteBytes(cfg, Le32(7) + tail);
  ASSERT_EQ(chmod(cfg.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(stat(cfg.c_str(), &before), 0);

  ASSERT_TRUE(WritePollCountFile(cfg.c_str(), 50));
  EXPECT_EQ(ReadBytes(cfg), Le32(50) + tail);
  struct stat after {};
  ASSERT_EQ(stat(cfg.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed into place
  EXPECT_TRUE(Others(dir, "zelagent.cfg").empty());

  WriteBytes(cfg, "ab");
  ASSERT_TRUE(WritePollCountFile(cfg.c_str(), 25));
  EXPECT_EQ(ReadBytes(cfg), Le32(25));
}

TEST(CorePollCountFileWrite, CreatesAMissingFileWithTheUmask) {
  CoreTempDir dir;
  const std::string cfg = dir.File("zelagent.cfg");
  const mode_t saved = umask(027);
  const bool written = WritePollCountFile(cfg.c_str(), 25);
  umask(saved);
  ASSERT_TRUE(written);
  EXPECT_EQ(ReadBytes(cfg), Le32(25));
  struct stat info {};
  ASSERT_EQ(stat(cfg.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

struct RefusedCase {
  const char* what;
  void (*prepare)(const CoreTempDir& dir, const std::string& cfg);
};

const RefusedCase kRefusedCases[] = {
    {"link to a file in a shared directory",
     [](const CoreTempDir& dir, const std::string& cfg) {
       WriteBytes(dir.File("target"), "keep");
       ASSERT_EQ(symlink(dir.File("target").c_str(), cfg.c_str()), 0);
       ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
     }},
    {"link to a missing target in a shared directory",
     [](const CoreTempDir& dir, const std::string& cfg) {
       ASSERT_EQ(symlink(dir.File("target").c_str(), cfg.c_str()), 0);
       ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
     }},
    {"own link to a link",
     [](const CoreTempDir& dir, const std::string& cfg) {
       ASSERT_EQ(symlink(dir.File("elsewhere").c_str(), dir.File("target").c_str()), 0);
       ASSERT_EQ(symlink(dir.File("target").c_str(), cfg.c_str()), 0);
     }},
    {"fifo", [](const CoreTempDir&, const std::string& cfg) { ASSERT_EQ(mkfifo(cfg.c_str(), 0600), 0); }},
    {"directory", [](const CoreTempDir&, const std::string& cfg) { std::filesystem::create_directory(cfg); }},
};

class CorePollCountFileRefused : public ::testing::TestWithParam<RefusedCase> {};

// Neither written through nor replaced; no temporary file left behind.
TEST_P(CorePollCountFileRefused, LeavesWhatIsThereAsItIs) {
  const RefusedCase& c = GetParam();
  CoreTempDir dir;
  const std::string cfg = dir.File("zelagent.cfg");
  c.prepare(dir, cfg);
  struct stat before {};
  ASSERT_EQ(lstat(cfg.c_str(), &before), 0);
  const bool targetBefore = std::filesystem::exists(dir.File("target"));

  EXPECT_FALSE(WritePollCountFile(cfg.c_str(), 50));
  struct stat after {};
  ASSERT_EQ(lstat(cfg.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(std::filesystem::exists(dir.File("target")), targetBefore);
  if (targetBefore) {
    EXPECT_EQ(ReadBytes(dir.File("target")), "keep");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("elsewhere")));
  for (const std::string& name : Others(dir, "zelagent.cfg")) EXPECT_EQ(name, "target");
}

// Through a link that is followed the target is replaced and the link stays;
// a missing target is made.
TEST(CorePollCountFileWrite, OwnLinkKeptAndItsTargetReplaced) {
  CoreTempDir dir;
  CoreTempDir var;
  const std::string cfg = dir.File("zelagent.cfg");
  const std::string target = var.File("zelagent.cfg");
  ASSERT_EQ(symlink(target.c_str(), cfg.c_str()), 0);
  ASSERT_TRUE(WritePollCountFile(cfg.c_str(), 25));
  EXPECT_EQ(ReadBytes(target), Le32(25));
  WriteBytes(target, Le32(1) + "TAIL");
  ASSERT_TRUE(WritePollCountFile(cfg.c_str(), 7));
  EXPECT_EQ(ReadBytes(target), Le32(7) + "TAIL");
  char text[256] = {};
  ASSERT_GT(readlink(cfg.c_str(), text, sizeof text - 1), 0);
  EXPECT_EQ(std::string(text), target);
  int32_t value = 0;
  EXPECT_EQ(ReadPollCountFile(cfg.c_str(), &value), PollCountFile::Ok);
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(Others(var, "zelagent.cfg").empty());
}

INSTANTIATE_TEST_SUITE_P(CoreCases, CorePollCountFileRefused, ::testing::ValuesIn(kRefusedCases),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                           std::string name = info.param.what;
                           for (char& ch : name)
                             if (ch == ' ') ch = '_';
                           return name;
                         });

TEST(CorePollCountFileWrite, UnwritableDirectoryFails) {
  CoreTempDir dir;
  EXPECT_FALSE(WritePollCountFile(dir.File("none/zelagent.cfg").c_str(), 50));
}

struct ChoiceCase {
  const char* what;
  PollCountFile file;
  int32_t stored;
  int32_t pollTick;
  int32_t value;
  bool writeDefault;
  bool reported;
};

// Default of the 200 ms tick: 25; of the 100 ms tick: 50; of tick 0: 1.
const ChoiceCase kChoiceCases[] = {
    {"kept", PollCountFile::Ok, 7, 200000, 7, false, false},
    {"one is kept", PollCountFile::Ok, 1, 200000, 1, false, false},
    {"zero replaced", PollCountFile::Ok, 0, 200000, 25, true, true},
    {"negative replaced", PollCountFile::Ok, -3, 100000, 50, true, true},
    {"most negative replaced", PollCountFile::Ok, INT32_MIN, 200000, 25, true, true},
    {"missing gets the default quietly", PollCountFile::Missing, 0, 200000, 25, true, false},
    {"short file", PollCountFile::Short, 0, 0, 1, true, true},
    {"unreadable", PollCountFile::Unreadable, 0, 200000, 25, true, true},
    {"link not replaced", PollCountFile::SymbolicLink, 0, 200000, 25, false, true},
    {"fifo not replaced", PollCountFile::NotRegular, 0, 200000, 25, false, true},
    // A day of 200 ms ticks is 432000: one more is no SET's value.
    {"a poll a day is kept quietly", PollCountFile::Ok, 432000, 200000, 432000, false, false},
    {"less than a poll a day replaced", PollCountFile::Ok, 432001, 200000, 25, true, true},
    {"largest count replaced", PollCountFile::Ok, INT32_MAX, 200000, 25, true, true},
    {"garbage replaced", PollCountFile::Ok, 863484672, 200000, 25, true, true},
    {"tick 0 counts as a second", PollCountFile::Ok, 86401, 0, 1, true, true},
    {"a day of seconds kept", PollCountFile::Ok, 86400, 0, 86400, false, false},
    {"huge file replaced", PollCountFile::TooLarge, 0, 200000, 25, true, true},
};

class CorePollCountChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(CorePollCountChoice, DefaultForWhatNoSetAcceptsAndAReasonWhenOdd) {
  const ChoiceCase& c = GetParam();
  const PollCountChoice choice = ChoosePollCount(c.file, c.stored, c.pollTick);
  EXPECT_EQ(choice.value, c.value);
  EXPECT_EQ(choice.writeDefault, c.writeDefault);
  EXPECT_EQ(choice.reason != nullptr, c.reported);
}

INSTANTIATE_TEST_SUITE_P(CoreCases, CorePollCountChoice, ::testing::ValuesIn(kChoiceCases),
                         [](const ::testing::TestParamInfo<ChoiceCase>& info) {
                           std::string name = info.param.what;
                           for (char& ch : name)
                             if (ch == ' ') ch = '_';
                           return name;
                         });

}  // namespace
