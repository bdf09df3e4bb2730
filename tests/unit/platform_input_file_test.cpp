#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/input_file.h"
#include "platform_temp_dir.h"

namespace {

struct InputCase {
  const char* name;
  InputFileStatus expected;
  const char* reason;  // a part of the text for the operator
};

// Each kind of file the daemon may find where it expects one of its own. A
// FIFO without a writer and /dev/zero are the two that used to hang or spin.
TEST(CoreInputFile, TakesOnlyRegularFilesOfBoundedSize) {
  CoreTempDir dir;
  WriteBytes(dir.File("plain"), "zelagent 1.3.6.1 pw\n");
  WriteBytes(dir.File("empty"), "");
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.File("dir").c_str(), 0700), 0);
  WriteBytes(dir.File("at-bound"), "");
  ASSERT_EQ(truncate(dir.File("at-bound").c_str(), kMaxInputFileBytes), 0);
  WriteBytes(dir.File("over-bound"), "");
  ASSERT_EQ(truncate(dir.File("over-bound").c_str(), kMaxInputFileBytes + 1), 0);
  ASSERT_EQ(symlink(dir.File("fifo").c_str(), dir.File("link-to-fifo").c_str()), 0);

  const InputCase cases[] = {
      {"plain", InputFileStatus::Opened, ""},
      {"empty", InputFileStatus::Opened, ""},
      {"at-bound", InputFileStatus::Opened, ""},
      {"missing", InputFileStatus::Missing, "No such file"},
      {"fifo", InputFileStatus::NotRegular, "a FIFO, not a regular file"},
      {"link-to-fifo", InputFileStatus::NotRegular, "a FIFO"},
      {"dir", InputFileStatus::NotRegular, "a directory"},
      {"over-bound", InputFileStatus::TooLarge, "1048577 bytes"},
      {"/dev/zero", InputFileStatus::NotRegular, "a character device"},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.name[0] == '/' ? c.name : dir.File(c.name);
    InputFileProblem problem;
    std::FILE* file = OpenInputFile(path.c_str(), &problem);
    EXPECT_EQ(problem.status, c.expected);
    EXPECT_EQ(LastInputFileProblem().status, c.expected);
    EXPECT_EQ(InputFileRefused(), c.expected == InputFileStatus::NotRegular ||
                                      c.expected == InputFileStatus::TooLarge ||
                                      c.expected == InputFileStatus::UntrustedLink);
    EXPECT_NE(std::string(problem.text).find(c.reason), std::string::npos) << problem.text;
    if (c.expected == InputFileStatus::Opened) {
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(problem.text[0], '\0');
      std::fclose(file);
    } else {
      EXPECT_EQ(file, nullptr);
      EXPECT_NE(std::string(problem.text).find(path), std::string::npos);
    }
  }
}

// A link is followed only when no one but root (or our own user) could have
// planted it: as the package links its files, not as another user might.
TEST(CoreInputFile, FollowsOnlyALinkRootMadeInADirectoryOnlyRootWrites) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a link of another user";
  CoreTempDir dir;
  WriteBytes(dir.File("secret"), "root's own text\n");
  ASSERT_EQ(chmod(dir.File("secret").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.File("open").c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.File("open").c_str(), 0777), 0);
  ASSERT_EQ(symlink(dir.File("secret").c_str(), dir.File("packaged").c_str()), 0);
  ASSERT_EQ(symlink("secret", dir.File("relative").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("secret").c_str(), dir.File("planted").c_str()), 0);
  ASSERT_EQ(lchown(dir.File("planted").c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink(dir.File("secret").c_str(), dir.File("open/in-open").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("packaged").c_str(), dir.File("two-deep").c_str()), 0);

  const InputCase cases[] = {
      {"packaged", InputFileStatus::Opened, ""},
      {"relative", InputFileStatus::Opened, ""},
      {"planted", InputFileStatus::UntrustedLink, "a symbolic link that is not followed"},
      {"open/in-open", InputFileStatus::UntrustedLink, "a symbolic link that is not followed"},
      {"two-deep", InputFileStatus::UntrustedLink, "a link to another link"},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    InputFileProblem problem;
    std::FILE* file = OpenInputFile(dir.File(c.name).c_str(), &problem);
    EXPECT_EQ(problem.status, c.expected);
    EXPECT_NE(std::string(problem.text).find(c.reason), std::string::npos) << problem.text;
    EXPECT_EQ(file != nullptr, c.expected == InputFileStatus::Opened);
    if (file != nullptr) std::fclose(file);
  }
}

}  // namespace
