// The shipped helper scripts, run against stand-in snmpget/snmpset programs.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "hostagent/scripts.h"
#include "hostagent_support.h"

namespace {

const std::string kGetScript = std::string(ZEL_SOURCE_DIR) + "/dist/zelget.sh";
const std::string kSetScript = std::string(ZEL_SOURCE_DIR) + "/dist/zelset.sh";

class AgentHelpersShell : public ::testing::Test {
 protected:
  AgentHelpersTempDir dir;

  void SetUp() override {
    std::filesystem::create_directory(dir.At("bin"));
    std::filesystem::create_directory(dir.At("tmp"));
    // The stand-in also notes the configuration it would read its community
    // from, and that directory's mode.
    std::string fake = "#!/bin/sh\n"
                       "printf '%s\\n' \"$@\" > '" + dir.path + "/snmp.log'\n"
                       "if [ -n \"$SNMPCONFPATH\" ]; then conf=${SNMPCONFPATH##*:}; else conf=$SNMP_PERSISTENT_DIR; fi\n"
                       "printf '%s\\n' \"$SNMPCONFPATH\" > '" + dir.path + "/snmp.path'\n"
                       "cat \"$conf/snmp.conf\" > '" + dir.path + "/snmp.conf'\n"
                       "stat -c %a \"$conf\" > '" + dir.path + "/snmp.mode'\n"
                       "cat '" + dir.path + "/snmp.out'\n"
                       "exit $(cat '" + dir.path + "/snmp.rc')\n";
    dir.Write("bin/snmpget", fake, 0755);
    dir.Write("bin/snmpset", fake, 0755);
    Agent("", 0);
  }

  // What the stand-in agent client prints and its exit status.
  void Agent(const std::string& output, int status) {
    dir.Write("snmp.out", output);
    dir.Write("snmp.rc", std::to_string(status) + "\n");
  }

  // input: the script's standard input (nullptr: the test's own).
  int Run(const std::string& script, const std::vector<std::string>& args, const char* input = nullptr,
          const std::string& confPath = "") {
    std::string path = "PATH=" + dir.At("bin") + ":/usr/bin:/bin";
    std::string communityFile = "ZEL_COMMUNITY_FILE=" + dir.At("snmpd.comm");
    std::string tmp = "TMPDIR=" + dir.At("tmp");
    std::string snmpConfPath = "SNMPCONFPATH=" + confPath;
    std::vector<const char*> argv{"/usr/bin/env", "-i", path.c_str(), communityFile.c_str(), tmp.c_str()};
    if (!confPath.empty()) argv.push_back(snmpConfPath.c_str());
    argv.push_back("/bin/sh");
    argv.push_back(script.c_str());
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return RunScriptWithInput(argv.data(), input);
  }

  std::vector<std::string> ClientArgs() const { return AgentHelpersLines(dir.Read("snmp.log")); }
  // The private configuration the client was given.
  std::string ClientConfig() const { return dir.Read("snmp.conf"); }
  bool TmpEmpty() const { return std::filesystem::is_empty(dir.At("tmp")); }
};

struct GetCase {
  const char* name;
  std::string output;
  int status;
  bool succeeds;
  std::string answer;  // expected answer file when it succeeds
};

const GetCase kGetCases[] = {
    {"String", "\"ups-host\"\n", 0, true, "Value: ups-host"},
    {"StringWithEscapes", "\"my \\\"q\\\" a\\\\b\"\n", 0, true, "Value: my \"q\" a\\b"},
    {"EmptyString", "\"\"\n", 0, true, "Value: "},
    {"Integer", "3\n", 0, true, "Value: 3"},
    {"NoSuchObject", "No Such Object available on this agent at this OID\n", 0, false, ""},
    {"NoSuchInstance", "No Such Instance currently exists at this OID\n", 0, false, ""},
    {"ClientFails", "Timeout: No Response from 127.0.0.1. Value: 5\n", 1, false, ""},
};

class AgentHelpersShellGet : public AgentHelpersShell, public ::testing::WithParamInterface<GetCase> {};

TEST_P(AgentHelpersShellGet, WritesAValueLineOnlyForAValue) {
  const GetCase& c = GetParam();
  Agent(c.output, c.status);
  int status = Run(kGetScript, {"127.0.0.1", "private", kSysNameOid, dir.At("a.ans")});
  std::string answer = dir.Read("a.ans");
  if (c.succeeds) {
    EXPECT_EQ(status, 0);
    EXPECT_EQ(answer, c.answer);
  } else {
    EXPECT_GT(status, 0);
    EXPECT_EQ(answer.find("Value:"), std::string::npos) << answer;
  }
}

INSTANTIATE_TEST_SUITE_P(AgentHelpers, AgentHelpersShellGet, ::testing::ValuesIn(kGetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentHelpersShell, GetPassesArgumentsSafelyAndTheDaemonReadsItsAnswer) {
  Agent("\"ups host\"\n", 0);
  std::string answer = dir.At("answer with space.ans");
  EXPECT_EQ(Run(kGetScript, {"", "two words", kSysNameOid, answer}), 0);
  EXPECT_EQ(ClientArgs(),
            (std::vector<std::string>{"-v2c", "-t", "2", "-r", "1", "-Oqvet", "127.0.0.1", kSysNameOid}));
  EXPECT_EQ(ClientConfig(), "defCommunity \"two words\"\n");
  EXPECT_TRUE(TmpEmpty());
  char value[128] = {};
  AnswerFileResult read = ReadAnswerFile(answer.c_str(), value, sizeof value);
  EXPECT_TRUE(read.found);
  EXPECT_FALSE(read.failed);
  EXPECT_STREQ(value, "ups host");
}

TEST_F(AgentHelpersShell, SetPassesTypedValueAndReturnsClientStatus) {
  Agent("Error in packet.\nReason: notWritable\n", 2);
  EXPECT_EQ(Run(kSetScript, {"10.1.1.2", "private", kUpsRoleOid, "-i", "-5", dir.At("s.ans")}), 2);
  EXPECT_EQ(ClientArgs(),
            (std::vector<std::string>{"-v2c", "-t", "2", "-r", "1", "10.1.1.2", kUpsRoleOid, "i", "-5"}));
  EXPECT_EQ(ClientConfig(), "defCommunity \"private\"\n");
  EXPECT_TRUE(TmpEmpty());
  EXPECT_EQ(dir.Read("s.ans"), "Error in packet.\nReason: notWritable\n");

  Agent("iso.3.6.1.4.1.646.2.2.6.1.0 = INTEGER: 2\n", 0);
  EXPECT_EQ(Run(kSetScript, {"", "private", kUpsRoleOid, "-i", "2", dir.At("s.ans")}), 0);
  EXPECT_EQ(ClientArgs().at(5), "127.0.0.1");
}

// An answer file is never written through a link someone else may have
// planted (the file it pointed at stays as it was), only through one made as
// the package makes them; each run makes the file anew.
TEST_F(AgentHelpersShell, AnswerFilesAreNeverWrittenThroughAPlantedLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a link of another user";
  const std::string secret = dir.Write("secret", "root's own text\n", 0600);
  std::filesystem::create_directory(dir.At("var"));
  std::filesystem::create_directory(dir.At("open"));
  std::filesystem::permissions(dir.At("open"), std::filesystem::perms::all);
  Agent("\"upshost\"\n", 0);
  struct Case {
    const char* script;
    std::string answer;
    bool planted;
  };
  ASSERT_EQ(symlink(secret.c_str(), dir.At("planted.ans").c_str()), 0);
  ASSERT_EQ(lchown(dir.At("planted.ans").c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink(secret.c_str(), dir.At("open/in-open.ans").c_str()), 0);
  ASSERT_EQ(symlink("var/packaged.ans", dir.At("packaged.ans").c_str()), 0);
  ASSERT_EQ(symlink(secret.c_str(), dir.At("var/packaged.ans").c_str()), 0);  // at the target
  for (const Case& c : {Case{"get", "planted.ans", true}, Case{"get", "open/in-open.ans", true},
                        Case{"get", "packaged.ans", false}}) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(Run(kGetScript, {"", "private", kSysNameOid, dir.At(c.answer)}), 0);
    EXPECT_EQ(dir.Read("secret"), "root's own text\n");
    const std::string written = c.planted ? c.answer : "var/packaged.ans";
    EXPECT_FALSE(std::filesystem::is_symlink(dir.At(written)));
    EXPECT_EQ(dir.Read(written), "Value: upshost");
    if (!c.planted) {
      EXPECT_TRUE(std::filesystem::is_symlink(dir.At(c.answer)));
    }
  }
  ASSERT_EQ(unlink(dir.At("planted.ans").c_str()), 0);
  ASSERT_EQ(symlink(secret.c_str(), dir.At("planted.ans").c_str()), 0);
  ASSERT_EQ(lchown(dir.At("planted.ans").c_str(), 65534, 65534), 0);
  Agent("iso.3.6.1.4.1.646.2.2.6.1.0 = INTEGER: 2\n", 0);
  EXPECT_EQ(Run(kSetScript, {"", "private", kUpsRoleOid, "-i", "2", dir.At("planted.ans")}), 0);
  EXPECT_EQ(dir.Read("secret"), "root's own text\n");
  EXPECT_EQ(dir.Read("planted.ans"), "iso.3.6.1.4.1.646.2.2.6.1.0 = INTEGER: 2\n");
}

// The daemon passes "-" and the community on standard input; the client gets
// it in a private configuration file, never among its arguments.
TEST_F(AgentHelpersShell, CommunityFromStandardInputReachesTheClientOutsideItsArguments) {
  const struct {
    const char* input;
    const char* config;  // what the client reads
  } cases[] = {
      {"private", "defCommunity \"private\"\n"},
      {"private\n", "defCommunity \"private\"\n"},
      {"with blank", "defCommunity \"with blank\"\n"},
      {"q\"uo\\te", "defCommunity \"q\\\"uo\\\\te\"\n"},  // Net-SNMP's quoting
      {"-c", "defCommunity \"-c\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Agent("3\n", 0);
    EXPECT_EQ(Run(kGetScript, {"", "-", kHostConditionOid, dir.At("g.ans")}, c.input), 0);
    EXPECT_EQ(ClientConfig(), c.config);
    EXPECT_EQ(dir.Read("snmp.mode"), "700\n");
    EXPECT_EQ(ClientArgs(),
              (std::vector<std::string>{"-v2c", "-t", "2", "-r", "1", "-Oqvet", "127.0.0.1", kHostConditionOid}));
    EXPECT_TRUE(TmpEmpty());

    Agent("1\n", 0);
    EXPECT_EQ(Run(kSetScript, {"", "-", kUpsRoleOid, "-i", "2", dir.At("s.ans")}, c.input), 0);
    EXPECT_EQ(ClientConfig(), c.config);
    EXPECT_EQ(dir.Read("snmp.mode"), "700\n");
    EXPECT_TRUE(TmpEmpty());
  }
}

TEST_F(AgentHelpersShell, PrivateConfigurationIsRemovedWhenTheClientFails) {
  Agent("Timeout: No Response from 127.0.0.1\n", 1);
  EXPECT_EQ(Run(kGetScript, {"", "-", kSysNameOid, dir.At("g.ans")}, "private"), 1);
  EXPECT_EQ(Run(kSetScript, {"", "-", kUpsRoleOid, "-i", "2", dir.At("s.ans")}, "private"), 1);
  EXPECT_TRUE(TmpEmpty());
}

// A configuration path of the caller's is kept, the private directory last.
TEST_F(AgentHelpersShell, CallersConfigurationPathIsKept) {
  Agent("1\n", 0);
  EXPECT_EQ(Run(kSetScript, {"", "-", kUpsRoleOid, "-i", "2", dir.At("s.ans")}, "private", "/etc/snmp:/x"), 0);
  const std::string path = dir.Read("snmp.path");
  EXPECT_EQ(path.rfind("/etc/snmp:/x:" + dir.At("tmp") + "/", 0), 0u) << path;
  EXPECT_EQ(ClientConfig(), "defCommunity \"private\"\n");
}

// The same lines as the daemon: a "#" first is a comment, the access field
// is the third word, and only the first 99 characters of a line count.
TEST_F(AgentHelpersShell, EmptyCommunityFallsBackToFirstWriteCommunityOfTheFile) {
  dir.Write("snmpd.comm", "#hidden 0.0.0.0 WRITE\n"
                          "observer 0.0.0.0 READ\n"
                          "public 0.0.0.0 READ  # no write access here\n"
                          "#" + std::string(98, '-') + " sneaky 127.0.0.1 WRITE\n"
                          "cut 0.0.0.0 " + std::string(87, ' ') + "WRITE\n"
                          "wordy 0.0.0.0 WRITEABLE\n"
                          "ip priv\t127.0.0.1 WRITE\r\n"
                          "later 0.0.0.0 WRITE\n");
  for (const char* input : {"", "\n"}) {
    SCOPED_TRACE(input);
    Agent("1\n", 0);
    EXPECT_EQ(Run(kSetScript, {"", "", kUpsRoleOid, "-i", "2", dir.At("s.ans")}), 0);
    EXPECT_EQ(ClientConfig(), "defCommunity \"priv\"\n");
    EXPECT_EQ(Run(kGetScript, {"", "", kHostConditionOid, dir.At("g.ans")}), 0);
    EXPECT_EQ(ClientConfig(), "defCommunity \"priv\"\n");
    // "-" with nothing on standard input: the same fallback.
    EXPECT_EQ(Run(kSetScript, {"", "-", kUpsRoleOid, "-i", "2", dir.At("s.ans")}, input), 0);
    EXPECT_EQ(ClientConfig(), "defCommunity \"priv\"\n");
    EXPECT_EQ(Run(kGetScript, {"", "-", kHostConditionOid, dir.At("g.ans")}, input), 0);
    EXPECT_EQ(ClientConfig(), "defCommunity \"priv\"\n");
  }
}

TEST_F(AgentHelpersShell, EmptyCommunityWithoutFileFailsWithoutAskingTheAgent) {
  EXPECT_EQ(Run(kSetScript, {"", "", kUpsRoleOid, "-i", "2", dir.At("s.ans")}), 1);
  EXPECT_EQ(Run(kGetScript, {"", "", kSysNameOid, dir.At("g.ans")}), 1);
  EXPECT_EQ(Run(kGetScript, {"", "-", kSysNameOid, dir.At("g.ans")}, ""), 1);
  EXPECT_FALSE(dir.Exists("snmp.log"));
  EXPECT_EQ(dir.Read("g.ans").find("Value:"), std::string::npos);
}

TEST_F(AgentHelpersShell, RefusesBadArgumentsWithUsage) {
  const std::string ans = dir.At("u.ans");
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {kGetScript, {}},
      {kGetScript, {"127.0.0.1", "private", kSysNameOid}},
      {kGetScript, {"127.0.0.1", "private", kSysNameOid, ans, "extra"}},
      {kGetScript, {"127.0.0.1", "private", "", ans}},
      {kGetScript, {"127.0.0.1", "private", kSysNameOid, ""}},
      {kGetScript, {"-d", "private", kSysNameOid, ans}},
      {kSetScript, {"127.0.0.1", "private", kUpsRoleOid, "-i", "2"}},
      {kSetScript, {"127.0.0.1", "private", kUpsRoleOid, "-s", "2", ans}},
      {kSetScript, {"127.0.0.1", "private", kUpsRoleOid, "-i", "2x", ans}},
      {kSetScript, {"127.0.0.1", "private", kUpsRoleOid, "-i", "", ans}},
      {kSetScript, {"127.0.0.1", "private", kUpsRoleOid, "-i", "1-2", ans}},
      {kSetScript, {"127.0.0.1", "private", "-Ih", "-i", "2", ans}},
  };
  for (const auto& [script, args] : cases) {
    SCOPED_TRACE(script + " with " + std::to_string(args.size()) + " arguments" +
                 (args.size() > 4 ? ", value [" + args[4] + "]" : ""));
    EXPECT_EQ(Run(script, args), 2);
    EXPECT_FALSE(dir.Exists("snmp.log"));
    EXPECT_FALSE(dir.Exists("u.ans"));
  }
}

}  // namespace
