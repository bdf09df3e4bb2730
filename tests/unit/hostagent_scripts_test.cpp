#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "hostagent/community.h"
#include "hostagent/scripts.h"
#include "hostagent_support.h"
#include "platform/paths.h"
#include "upslink/endpoints.h"
#include "monitor/ups_state.h"
#include "platform/platform_test_seam.h"
#include "hostagent/hostagent_test_seam.h"

namespace {

// waitpid fails with ECHILD when this process has no child, running or ended, so true means the
// script was reaped. A running child would give 0 and an ended one its pid, both of which count as
// false.
bool NoChildLeft() {
  int status = 0;
  return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// --- Running a script -------------------------------------------------------

struct RunCase {
  const char* name;
  const char* body;  // script text after the interpreter line; nullptr: no script at all
  mode_t mode;
  int result;
};

// A normal end gives the script's exit status and an end by signal 128 plus the signal number, so
// SIGTERM, 15, gives 143. The result is -1 when the script cannot be started, because the file is
// missing or has no execute bit.
const RunCase kRunCases[] = {
    {"ExitZero", "exit 0\n", 0755, 0},
    {"ExitThree", "exit 3\n", 0755, 3},
    {"EndedBySignal", "kill -TERM $$\n", 0755, 128 + SIGTERM},
    {"Missing", nullptr, 0755, -1},
    {"NotExecutable", "exit 0\n", 0644, -1},
};

class AgentHelpersRunScript : public ::testing::TestWithParam<RunCase> {};

TEST_P(AgentHelpersRunScript, ReportsHowTheScriptEnded) {
  const RunCase& c = GetParam();
  AgentHelpersTempDir dir;
  // With a null body the path is named but no file is written, so the start has to fail.
  std::string script = c.body ? dir.Write("s.sh", std::string("#!/bin/sh\n") + c.body, c.mode) : dir.At("s.sh");
  const char* argv[] = {script.c_str(), nullptr};
  // Both ways of waiting for the child must give the same result and leave none behind. The switch
  // is global, so it is set back after the loop.
  for (bool withoutPidfd : {false, true}) {
    SCOPED_TRACE(withoutPidfd ? "polling the child" : "pidfd");
    ForceScriptWaitWithoutPidfd(withoutPidfd);
    EXPECT_EQ(RunScript(argv), c.result);
    EXPECT_TRUE(NoChildLeft());
  }
  ForceScriptWaitWithoutPidfd(false);
}

INSTANTIATE_TEST_SUITE_P(AgentHelpers, AgentHelpersRunScript, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AgentHelpersRunScriptArgs, PassesEveryArgumentUnchangedWithoutAShell) {
  AgentHelpersTempDir dir;
  std::string out = dir.At("args.txt");
  // The script prints each argument in brackets on a line of its own, so an empty one shows as []
  // and "two words" stays one argument. A shell in between would have expanded $HOME and * and cut
  // the command at the semicolon.
  std::string script =
      dir.Write("s.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$ZELAH_OUT\"\n", 0755);
  setenv("ZELAH_OUT", out.c_str(), 1);  // the script sees the daemon's environment
  const char* argv[] = {script.c_str(), "two words", "", "$HOME", "*", "a;b", "-i", nullptr};
  EXPECT_EQ(RunScript(argv), 0);
  unsetenv("ZELAH_OUT");
  EXPECT_EQ(AgentHelpersLines(dir.Read("args.txt")),
            (std::vector<std::string>{"[two words]", "[]", "[$HOME]", "[*]", "[a;b]", "[-i]"}));
}

TEST(AgentHelpersRunScriptArgs, KeepsTheDaemonsOtherDescriptorsFromTheScript) {
  AgentHelpersTempDir dir;
  int fd = open(dir.At("held").c_str(), O_CREAT | O_WRONLY, 0600);  // inheritable, like a socket without CLOEXEC
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off on the new descriptor, so 47 would reach the script unless
  // RunScript keeps it back.
  ASSERT_EQ(dup2(fd, 47), 47);
  // Exit status 1 means that 47 came through, 2 that the script has no standard output; 0 needs
  // the first closed and the second open.
  std::string script = dir.Write(
      "s.sh", "#!/bin/sh\nif [ -e /proc/$$/fd/47 ]; then exit 1; fi\n[ -e /proc/$$/fd/1 ] || exit 2\nexit 0\n", 0755);
  const char* argv[] = {script.c_str(), nullptr};
  EXPECT_EQ(RunScript(argv), 0);
  close(47);
  close(fd);
}

// cat returns only at end of file, so the input has to be closed after its last byte, even when
// there is none; otherwise the run would last until the limit of 10000 ms. The script then looks
// for descriptor 3, which would be a left-over of passing the input, and exits 1 if it is there.
TEST(AgentHelpersRunScriptArgs, InputIsTheWholeStandardInputAndNothingElse) {
  AgentHelpersTempDir dir;
  std::string script = dir.Write("s.sh",
                                 "#!/bin/sh\ncat > \"$1\"\n"
                                 "if [ -e /proc/$$/fd/3 ]; then exit 1; fi\nexit 0\n",
                                 0755);
  const std::string out = dir.At("in.txt");
  const char* argv[] = {script.c_str(), out.c_str(), nullptr};
  for (const char* input : {"secret words", "", "two\nlines\n"}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(RunScriptWithin(argv, input, 10000), 0);
    EXPECT_EQ(dir.Read("in.txt"), input);
  }
}

// The script starts a sleep of 30 seconds, writes down its pid and waits for it. The limit of 300
// ms ends the run with SIGKILL, 128 + 9 = 137. Killing the script alone would leave the sleep
// running, so the test follows that pid as well.
TEST(AgentHelpersRunScriptLimit, KillsAStuckScriptWithWhatItStarted) {
  AgentHelpersTempDir dir;
  std::string pidFile = dir.At("child.pid");
  std::string script =
      dir.Write("s.sh", "#!/bin/sh\nsleep 30 &\necho $! > \"$1\"\nwait\n", 0755);
  const char* argv[] = {script.c_str(), pidFile.c_str(), nullptr};

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunScriptWithin(argv, nullptr, 300), 128 + SIGKILL);
  // Ten seconds is far above the limit, so a slow machine passes, and far below the 30 seconds
  // that waiting for the sleep would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(NoChildLeft());

  // The background sleep belonged to the script's process group and went with it.
  pid_t sleeper = static_cast<pid_t>(std::stol("0" + dir.Read("child.pid")));
  // The "0" put before the file's text makes stol give 0 for an empty file instead of throwing,
  // and that 0 stops the test here.
  ASSERT_GT(sleeper, 0);
  bool gone = false;
  // The sleep is the script's child and not this process's, so waitpid cannot wait for it. Its
  // entry in /proc is read instead, up to 200 times at 10 ms, about two seconds.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream in("/proc/" + std::to_string(sleeper) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // No text means that the process has gone. In the stat line the state follows the name in
    // parentheses, so ") Z" is a process that has been killed but not yet reaped by its new
    // parent.
    gone = text.empty() || text.find(") Z") != std::string::npos;
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
}

// --- Answer files -----------------------------------------------------------

struct AnswerCase {
  const char* name;
  std::string file;
  bool found;
  bool failed;
  std::string value;  // the store after reading (starts as "old")
};

// A line counts if "Value:" stands anywhere in it, and its value is all that follows the line's
// first blank, line end included. A Value line without a blank sets failed, but the search goes
// on. Long lines are read in parts of 99 characters: after the 7 of "Value: " there is room for 92
// of the 140 letters. Likewise 99 x's fill the first part, so the second starts with the blank and
// gives "Value: 5".
const AnswerCase kAnswerCases[] = {
    {"ValueKeepsLineEnd", "Value: ups-host\n", true, false, "ups-host\n"},
    {"ValueWithoutLineEnd", "Value: 3", true, false, "3"},
    {"FirstValueLineCounts", "header\nValue: one\nValue: two\n", true, false, "one\n"},
    {"NoValueLine", "Timeout: No Response\n", false, false, "old"},
    {"EmptyFile", "", false, false, "old"},
    {"ValueLineWithoutBlankFailsButLaterValueIsStored", "Value:\nValue: 2\n", true, true, "2\n"},
    {"ValueLineWithoutBlankAlone", "Value:x\n", false, true, "old"},
    {"ValueStartsAfterFirstBlankOfLine", "  Value: 7\n", true, false, " Value: 7\n"},
    {"FirstBlankMayComeBeforeValue", "error: no Value:here\n", true, false, "no Value:here\n"},
    {"LongValueCutAtPartEnd", "Value: " + std::string(140, 'a') + "\n", true, false, std::string(92, 'a')},
    {"ValueInSecondPartOfLongLine", std::string(99, 'x') + " Value: 5\n", true, false, "Value: 5\n"},
};

class AgentHelpersAnswerFile : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AgentHelpersAnswerFile, TakesTheFirstValueLine) {
  const AnswerCase& c = GetParam();
  AgentHelpersTempDir dir;
  std::string path = dir.Write("a.ans", c.file);
  char value[128] = "old";
  AnswerFileResult result = ReadAnswerFile(path.c_str(), value, sizeof value);
  EXPECT_EQ(result.found, c.found);
  EXPECT_EQ(result.failed, c.failed);
  EXPECT_EQ(std::string(value), c.value);
}

INSTANTIATE_TEST_SUITE_P(AgentHelpers, AgentHelpersAnswerFile, ::testing::ValuesIn(kAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AgentHelpersAnswerFileMisc, UnreadableFileFailsAndSmallStoreIsNotOverrun) {
  AgentHelpersTempDir dir;
  char value[8] = "old";
  // A file that cannot be opened sets failed, unlike an empty file, which just has no value to
  // find.
  AnswerFileResult missing = ReadAnswerFile(dir.At("absent").c_str(), value, sizeof value);
  EXPECT_TRUE(missing.failed);
  EXPECT_FALSE(missing.found);

  std::string path = dir.Write("a.ans", "Value: 0123456789\n");
  EXPECT_TRUE(ReadAnswerFile(path.c_str(), value, sizeof value).found);
  // The store of 8 takes 7 characters and the terminator. The rest of 0123456789 is dropped, and
  // the value still counts as found.
  EXPECT_STREQ(value, "0123456");
}

TEST(AgentHelpersAnswerNumber, ReadsLikeAtoiWithoutOverflow) {
  // Blanks and a sign may come before the digits, and reading stops at the first other character:
  // "  -12x" gives -12, and " Value: 7" gives 0 as no digit comes first. Numbers beyond 32 bits
  // are held at the nearest limit, where atoi would have no defined result.
  const std::pair<const char*, int32_t> cases[] = {
      {"3\n", 3},   {"abc\n", 0},   {" Value: 7\n", 0},          {"  -12x", -12}, {"+5", 5},
      {"", 0},      {"\t42", 42},   {"99999999999", INT32_MAX},  {"-99999999999", INT32_MIN},
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(AnswerNumber(text), number) << "[" << text << "]";
}

// --- Reading the agent values and setting the role --------------------------

// A stand-in get script: logs its arguments, copies the canned answer for the
// object it is asked for (if any) to the answer path and exits with its status.
class AgentHelpersAgentValues : public ::testing::Test {
 protected:
  AgentHelpersTempDir dir;
  // Copies of the global paths and the host address, which outlive a test; TearDown writes them
  // back.
  char savedGet[kPathStore], savedSet[kPathStore], savedSys[kPathStore], savedCond[kPathStore],
      savedSetAns[kPathStore], savedHost[sizeof HostAddress];

  void SetUp() override {
    std::memcpy(savedGet, GetScriptPath, kPathStore);
    std::memcpy(savedSet, SetScriptPath, kPathStore);
    std::memcpy(savedSys, SysNameAnswerPath, kPathStore);
    std::memcpy(savedCond, HostConditionAnswerPath, kPathStore);
    std::memcpy(savedSetAns, SetAnswerPath, kPathStore);
    std::memcpy(savedHost, HostAddress, sizeof HostAddress);

    std::string d = dir.path;
    // The arguments arrive as address, community place, object id and answer path, so $3 selects
    // the canned file and $4 is where it is copied. Each run appends five lines to get.log, four
    // arguments and one for the input. The exit status comes from the .rc file, so Answer has to
    // be called for both objects before ReadAgentValues.
    std::string get = "#!/bin/sh\n"
                      "printf '%s\\n' \"$@\" >> '" + d + "/get.log'\n"
                      "IFS= read -r input; printf 'input=%s\\n' \"$input\" >> '" + d + "/get.log'\n"
                      "case $3 in\n"
                      "  1.3.6.1.2.1.1.5.0) name=sys ;;\n"
                      "  1.3.6.1.4.1.646.11.2.11.1.0) name=cond ;;\n"
                      "  *) exit 99 ;;\n"
                      "esac\n"
                      "[ -f '" + d + "'/$name.canned ] && cp '" + d + "'/$name.canned \"$4\"\n"
                      "exit $(cat '" + d + "'/$name.rc)\n";
    // Writes its log with > where the get script appends, so set.log holds just the latest run. It
    // exits with 1 each time, which lets the tests show that the failure has no effect.
    std::string set = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + d + "/set.log'\n"
                      "IFS= read -r input; printf 'input=%s\\n' \"$input\" >> '" + d + "/set.log'\nexit 1\n";
    Store(GetScriptPathForTest(), dir.Write("zelget.sh", get, 0755));
    Store(SetScriptPathForTest(), dir.Write("zelset.sh", set, 0755));
    Store(SysNameAnswerPathForTest(), dir.At("zelgetsy.ans"));
    Store(HostConditionAnswerPathForTest(), dir.At("zelgetfl.ans"));
    Store(SetAnswerPathForTest(), dir.At("zelset.ans"));

    std::strcpy(HostAddressForTest(), "10.1.1.2");
    std::strcpy(AgentCommunityForTest(), "private");
    CommunityAddressKindForTest() = 3;
    // The name, the condition 9 and the flag 0 match none of the canned answers, so a store that
    // was left alone can be told from one that was written.
    std::strcpy(AgentValuesForTest().SysNameValue, "old-name");
    AgentValuesForTest().HostCondition = 9;
    AgentValuesForTest().ScriptValuesRead = 0;
  }
  void TearDown() override {
    std::memcpy(GetScriptPathForTest(), savedGet, kPathStore);
    std::memcpy(SetScriptPathForTest(), savedSet, kPathStore);
    std::memcpy(SysNameAnswerPathForTest(), savedSys, kPathStore);
    std::memcpy(HostConditionAnswerPathForTest(), savedCond, kPathStore);
    std::memcpy(SetAnswerPathForTest(), savedSetAns, kPathStore);
    std::memcpy(HostAddressForTest(), savedHost, sizeof HostAddressForTest());
    AgentCommunityForTest()[0] = '\0';
    CommunityAddressKindForTest() = 0;
    AgentValuesForTest().ScriptValuesRead = 0;
  }

  // The size check leaves room for the terminator. ASSERT_LT returns from this function alone: a
  // path that is too long is not copied and the test is marked as failed, but SetUp goes on.
  static void Store(char* target, const std::string& value) {
    ASSERT_LT(value.size(), kPathStore);
    std::strcpy(target, value.c_str());
  }
  // canned == nullptr: the script writes no answer file.
  void Answer(const char* which, const char* canned, int status) {
    if (canned) dir.Write(std::string(which) + ".canned", canned);
    // Written in every call, because the get script reads its exit status from this file.
    dir.Write(std::string(which) + ".rc", std::to_string(status) + "\n");
  }
};

struct ValuesCase {
  const char* name;
  const char* sysAnswer;
  int sysStatus;
  const char* condAnswer;
  int condStatus;
  const char* sysName;
  int32_t condition;
  bool flag;
};

// A run fails by its exit status, by a missing answer file or by a Value line without a blank; the
// flag becomes 1 if neither run failed. Each value is handled on its own: when the name script
// exits with 1, the old name stays but the condition still goes from 9 to 4. An answer with no
// Value line is no failure and keeps the old value. "  Value: 7" gives condition 0, because its
// value starts after the first blank and so begins with " Value:", not with a digit.
const ValuesCase kValuesCases[] = {
    {"BothRead", "Value: ups-host\n", 0, "Value: 3\n", 0, "ups-host\n", 3, true},
    {"SysNameScriptFails", "Value: ups-host\n", 1, "Value: 4\n", 0, "old-name", 4, false},
    {"ConditionScriptFails", "Value: ups-host\n", 0, "Value: 4\n", 2, "ups-host\n", 9, false},
    {"NoValueLineIsNoFailure", "snmpget: Unknown host\n", 0, "Value: 1\n", 0, "old-name", 1, true},
    {"NoAnswerFileFails", nullptr, 0, "Value: 1\n", 0, "old-name", 1, false},
    {"ValueAfterBareValueLineStoredButFailed", "Value: h\n", 0, "Value:\nValue: 2\n", 0, "h\n", 2, false},
    {"ConditionNotANumber", "Value: h\n", 0, "Value: abc\n", 0, "h\n", 0, true},
    {"ConditionLineWithLeadingBlanks", "Value: h\n", 0, "  Value: 7\n", 0, "h\n", 0, true},
};

// The base fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class AgentHelpersAgentValuesCases : public AgentHelpersAgentValues,
                                      public ::testing::WithParamInterface<ValuesCase> {};

TEST_P(AgentHelpersAgentValuesCases, StoresValuesAndSetsFlagOnlyWhenNeitherRunFailed) {
  const ValuesCase& c = GetParam();
  Answer("sys", c.sysAnswer, c.sysStatus);
  Answer("cond", c.condAnswer, c.condStatus);
  ReadAgentValues();
  EXPECT_STREQ(AgentValues.SysNameValue, c.sysName);
  EXPECT_EQ(AgentValues.HostCondition, c.condition);
  EXPECT_EQ(AgentValues.ScriptValuesRead, c.flag ? 1 : 0);
  // Both scripts always run, whatever the first one gave.
  EXPECT_EQ(AgentHelpersLines(dir.Read("get.log")).size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(AgentHelpers, AgentHelpersAgentValuesCases, ::testing::ValuesIn(kValuesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The community never goes on a command line, which every local user can
// read: "-" holds its place and the script reads it on its standard input.
TEST_F(AgentHelpersAgentValues, GivesBothRunsAddressCommunityOidAndAnswerPath) {
  for (uint16_t kind : {0, 1, 2, 3}) {
    SCOPED_TRACE(kind);
    CommunityAddressKindForTest() = kind;
    // The get script appends, so the log of the previous kind has to go before the next pair of
    // runs.
    std::remove(dir.At("get.log").c_str());
    Answer("sys", "Value: h\n", 0);
    Answer("cond", "Value: 1\n", 0);
    ReadAgentValues();
    // The loopback agent, but for a community of this host's address alone.
    std::string address = kind == 3 ? "10.1.1.2" : "127.0.0.1";
    // The list also fixes the order of the runs, name before condition, and shows the community
    // arriving as input in both.
    EXPECT_EQ(AgentHelpersLines(dir.Read("get.log")),
              (std::vector<std::string>{address, "-", kSysNameOid, dir.At("zelgetsy.ans"), "input=private",
                                        address, "-", kHostConditionOid, dir.At("zelgetfl.ans"),
                                        "input=private"}));
  }
}

// A failed run after a good one leaves the flag at 1: it tells that the values were once read, not
// that the latest reading worked.
TEST_F(AgentHelpersAgentValues, FlagOnceSetStaysSet) {
  Answer("sys", "Value: h\n", 0);
  Answer("cond", "Value: 1\n", 0);
  ReadAgentValues();
  ASSERT_EQ(AgentValues.ScriptValuesRead, 1);
  Answer("sys", "Value: h\n", 1);
  ReadAgentValues();
  EXPECT_EQ(AgentValues.ScriptValuesRead, 1);
}

TEST_F(AgentHelpersAgentValues, SetRoleRunsSetScriptWithEmptyCommunityAndIgnoresItsFailure) {
  AgentCommunityForTest()[0] = '\0';
  CommunityAddressKindForTest() = 0;
  SetAgentUpsRole(2);
  // At the logon no community line is known yet: the loopback agent.
  EXPECT_EQ(AgentHelpersLines(dir.Read("set.log")),
            (std::vector<std::string>{"127.0.0.1", "-", kUpsRoleOid, "-i", "2", dir.At("zelset.ans"), "input="}));
  EXPECT_STREQ(AgentValues.SysNameValue, "old-name");
  EXPECT_EQ(AgentValues.ScriptValuesRead, 0);

  // Kind 3 selects this host's address even while that is empty. It is then passed as an empty
  // first argument, so the others keep their places.
  HostAddressForTest()[0] = '\0';
  CommunityAddressKindForTest() = 3;
  SetAgentUpsRole(3);
  EXPECT_EQ(AgentHelpersLines(dir.Read("set.log")),
            (std::vector<std::string>{"", "-", kUpsRoleOid, "-i", "3", dir.At("zelset.ans"), "input="}));

  std::strcpy(AgentCommunityForTest(), "pri vate");
  SetAgentUpsRole(1);
  EXPECT_EQ(AgentHelpersLines(dir.Read("set.log")).back(), "input=pri vate");
}

}  // namespace
