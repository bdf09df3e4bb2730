// The program's name and directory, and the paths of the files beside it.
#include "platform/paths.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace {

// BuildPaths splits the program path into name and directory, then puts that directory in front of
// each fixed file name. The results stay in stores of kPathStore bytes, read elsewhere through
// const references, so a rebuild shows up there at once. BuildPathsAndChangeDirectory has to take
// the working directory before it changes it, as relative paths count from where the program was
// started. A false return can leave some stores filled and others not, so the paths are usable
// only after true.
char TheProgramPath[kPathStore];
char TheProgramName[kPathStore];
char TheProgramDir[kPathStore];
char TheDefsPath[kPathStore];
char TheAgentCfgPath[kPathStore];
char TheAlertCfgPath[kPathStore];
char TheGetScriptPath[kPathStore];
char TheSetScriptPath[kPathStore];
char TheSysNameAnswerPath[kPathStore];
char TheHostConditionAnswerPath[kPathStore];
char TheSetAnswerPath[kPathStore];
char TheSettingsPath[kPathStore];

constexpr std::size_t kWorkingDirStore = 1025;

// path must point to a store of kPathStore bytes: the pointer no longer carries the size, and
// BuildPaths writes up to that many.
struct FileEntry {
  char* path;
  const char* file;
};

constexpr std::string_view kSmuxPrefix = "smux.";

// Copies text into a path store; false when it does not fit.
bool StoreText(char* store, std::string_view text) {
  // The terminator needs a byte too: 255 characters fit, 256 are refused and the store keeps its
  // old text.
  if (text.size() >= kPathStore) return false;
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!text.empty()) std::memcpy(store, text.data(), text.size());
  store[text.size()] = '\0';
  return true;
}

}  // namespace

const char (&ProgramPath)[kPathStore] = TheProgramPath;
const char (&ProgramName)[kPathStore] = TheProgramName;
const char (&ProgramDir)[kPathStore] = TheProgramDir;
const char (&DefsPath)[kPathStore] = TheDefsPath;
const char (&AgentCfgPath)[kPathStore] = TheAgentCfgPath;
const char (&AlertCfgPath)[kPathStore] = TheAlertCfgPath;
const char (&GetScriptPath)[kPathStore] = TheGetScriptPath;
const char (&SetScriptPath)[kPathStore] = TheSetScriptPath;
const char (&SysNameAnswerPath)[kPathStore] = TheSysNameAnswerPath;
const char (&HostConditionAnswerPath)[kPathStore] = TheHostConditionAnswerPath;
const char (&SetAnswerPath)[kPathStore] = TheSetAnswerPath;
const char (&SettingsPath)[kPathStore] = TheSettingsPath;

char (&ProgramPathForTest())[kPathStore] { return TheProgramPath; }
char (&ProgramNameForTest())[kPathStore] { return TheProgramName; }
char (&ProgramDirForTest())[kPathStore] { return TheProgramDir; }
char (&DefsPathForTest())[kPathStore] { return TheDefsPath; }
char (&AgentCfgPathForTest())[kPathStore] { return TheAgentCfgPath; }
char (&AlertCfgPathForTest())[kPathStore] { return TheAlertCfgPath; }
char (&GetScriptPathForTest())[kPathStore] { return TheGetScriptPath; }
char (&SetScriptPathForTest())[kPathStore] { return TheSetScriptPath; }
char (&SysNameAnswerPathForTest())[kPathStore] { return TheSysNameAnswerPath; }
char (&HostConditionAnswerPathForTest())[kPathStore] { return TheHostConditionAnswerPath; }
char (&SetAnswerPathForTest())[kPathStore] { return TheSetAnswerPath; }
char (&SettingsPathForTest())[kPathStore] { return TheSettingsPath; }

bool BuildPaths(const char* programPath, const char* workingDir) {
  if (programPath == nullptr) return false;
  const std::string_view path(programPath);
  if (!StoreText(TheProgramPath, path)) return false;

  // Name: the tail after the last '/', or the whole path when there is no
  // tail; a "smux." prefix is dropped when something follows it.
  const std::size_t slash = path.rfind('/');
  std::string_view name = path;
  if (slash != std::string_view::npos && slash + 1 < path.size()) name = path.substr(slash + 1);
  // ./smux.abc gives abc, while a bare "smux." stays whole, so dropping the prefix never leaves an
  // empty name.
  if (name.size() > kSmuxPrefix.size() && name.starts_with(kSmuxPrefix))
    name.remove_prefix(kSmuxPrefix.size());
  // Name and directory are parts of a path that already fitted, so these copies cannot fail.
  StoreText(TheProgramName, name);

  const std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  StoreText(TheProgramDir, dir);

  // A short or relative directory is taken from the working directory.
  const bool relative = dir.size() < 3 || dir.front() != '/';
  if (relative && workingDir == nullptr) return false;

  const FileEntry files[] = {
      {TheDefsPath, "vxlups.defs"},         {TheAgentCfgPath, "zelagent.cfg"},
      {TheAlertCfgPath, "alert.cfg"},       {TheGetScriptPath, "zelget.sh"},
      {TheSetScriptPath, "zelset.sh"},      {TheSysNameAnswerPath, "zelgetsy.ans"},
      {TheHostConditionAnswerPath, "zelgetfl.ans"}, {TheSetAnswerPath, "zelset.ans"},
      {TheSettingsPath, "zelagent.conf"},
  };
  for (const FileEntry& entry : files) {
    int length;
    if (relative) {
      // With /opt as working directory, ./agent gives /opt/./alert.cfg. A directory as short as /
      // is left out instead: /agent gives /opt/alert.cfg.
      const char* dirPart = (!dir.empty() && dir.front() == '/') ? "" : TheProgramDir;
      length = std::snprintf(entry.path, kPathStore, "%s/%s%s", workingDir, dirPart, entry.file);
    } else {
      length = std::snprintf(entry.path, kPathStore, "%s%s", TheProgramDir, entry.file);
    }
    // snprintf returns the length it needed, so 256 or more means the path was cut; an empty path
    // is left rather than a wrong one.
    if (length < 0 || static_cast<std::size_t>(length) >= kPathStore) {
      entry.path[0] = '\0';
      return false;
    }
  }
  return true;
}

bool BuildPathsAndChangeDirectory(const char* programPath) {
  char workingDir[kWorkingDirStore];
  const char* cwd = getcwd(workingDir, sizeof workingDir);
  // A failed getcwd gives null, which matters only when the program path is short or relative.
  if (!BuildPaths(programPath, cwd)) return false;
  if (chdir("/usr/adm") != 0) {
    // Usually missing on Linux; the daemon's own files are reached through
    // full paths, so it simply stays where it was started.
  }
  return true;
}

void DirectoryOf(const char* path, char (&out)[kPathStore]) {
  std::snprintf(out, sizeof out, "%s", path);
  char* slash = std::strrchr(out, '/');
  if (slash == nullptr)
    std::snprintf(out, sizeof out, ".");
  else if (slash == out)
    slash[1] = '\0';
  else
    *slash = '\0';
}
