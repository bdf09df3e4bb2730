#include <gtest/gtest.h>

#include <string>

#include "platform/paths.h"

namespace {

struct PathCase {
  const char* program;
  const char* cwd;
  const char* name;
  const char* dir;
  const char* alert;
};

class CorePaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(CorePaths, NameDirAndFilePaths) {
  const PathCase& c = GetParam();
  ASSERT_TRUE(BuildPaths(c.program, c.cwd));
  EXPECT_STREQ(ProgramPath, c.program);
  EXPECT_STREQ(ProgramName, c.name);
  EXPECT_STREQ(ProgramDir, c.dir);
  EXPECT_STREQ(AlertCfgPath, c.alert);
}

INSTANTIATE_TEST_SUITE_P(
    CoreCases, CorePaths,
    ::testing::Values(
        PathCase{"/opt/ups/zelagent", "/anywhere", "zelagent", "/opt/ups/", "/opt/ups/alert.cfg"},
        PathCase{"./zelagent", "/opt/ups", "zelagent", "./", "/opt/ups/./alert.cfg"},
        PathCase{"bin/zelagent", "/opt", "zelagent", "bin/", "/opt/bin/alert.cfg"},
        PathCase{"zelagent", "/opt/ups", "zelagent", "", "/opt/ups/alert.cfg"},
        PathCase{"zelagent", "/tmp", "zelagent", "", "/tmp/alert.cfg"},
        PathCase{"/opt/ups/smux.zelagent", "/x", "zelagent", "/opt/ups/", "/opt/ups/alert.cfg"},
        PathCase{"/opt/ups/smux.", "/x", "smux.", "/opt/ups/", "/opt/ups/alert.cfg"},
        PathCase{"smux.z", "/x", "z", "", "/x/alert.cfg"},
        // Directory shorter than 3 characters: taken from the working
        // directory, without repeating a leading '/'.
        PathCase{"/zelagent", "/opt/ups", "zelagent", "/", "/opt/ups/alert.cfg"},
        // Nothing after the last '/': the whole path is the name.
        PathCase{"/opt/ups/", "/x", "/opt/ups/", "/opt/ups/", "/opt/ups/alert.cfg"}));

TEST(CorePathsAll, EveryFileBesideTheProgram) {
  ASSERT_TRUE(BuildPaths("/opt/ups/zelagent", nullptr));  // absolute: no working directory needed
  EXPECT_STREQ(DefsPath, "/opt/ups/vxlups.defs");
  EXPECT_STREQ(AgentCfgPath, "/opt/ups/zelagent.cfg");
  EXPECT_STREQ(GetScriptPath, "/opt/ups/zelget.sh");
  EXPECT_STREQ(SetScriptPath, "/opt/ups/zelset.sh");
  EXPECT_STREQ(SysNameAnswerPath, "/opt/ups/zelgetsy.ans");
  EXPECT_STREQ(HostConditionAnswerPath, "/opt/ups/zelgetfl.ans");
  EXPECT_STREQ(SetAnswerPath, "/opt/ups/zelset.ans");
  EXPECT_STREQ(SettingsPath, "/opt/ups/zelagent.conf");
}

TEST(CorePathsAll, TooLongOrUnknowableIsAnError) {
  const std::string longest = "/" + std::string(254, 'a');       // 255 characters
  const std::string tooLong = "/" + std::string(255, 'a');       // 256
  EXPECT_TRUE(BuildPaths(("/o/" + std::string(200, 'z')).c_str(), nullptr));
  EXPECT_FALSE(BuildPaths(tooLong.c_str(), "/"));
  // The program path fits but its directory plus a file name does not.
  EXPECT_FALSE(BuildPaths((std::string("/") + std::string(250, 'd') + "/z").c_str(), nullptr));
  // A long working directory pushes a relative path over the limit.
  EXPECT_FALSE(BuildPaths("zelagent", longest.c_str()));
  // Relative program path while the working directory could not be read.
  EXPECT_FALSE(BuildPaths("zelagent", nullptr));
  EXPECT_FALSE(BuildPaths(nullptr, "/"));
}

}  // namespace
