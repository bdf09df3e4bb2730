// The program's name and directory and the paths of the files beside it.
#pragma once
#include <cstddef>

inline constexpr std::size_t kPathStore = 256;  // at most 255 characters

// Read-only outside paths.cpp (tests: platform/platform_test_seam.h).
extern const char (&ProgramPath)[kPathStore];
extern const char (&ProgramName)[kPathStore];
extern const char (&ProgramDir)[kPathStore];
extern const char (&DefsPath)[kPathStore];
extern const char (&AgentCfgPath)[kPathStore];
extern const char (&AlertCfgPath)[kPathStore];
extern const char (&GetScriptPath)[kPathStore];
extern const char (&SetScriptPath)[kPathStore];
extern const char (&SysNameAnswerPath)[kPathStore];
extern const char (&HostConditionAnswerPath)[kPathStore];
extern const char (&SetAnswerPath)[kPathStore];
extern const char (&SettingsPath)[kPathStore];   // the text settings file "zelagent.conf"

// The directory part of path ("." when it has none; "/" for a file in /).
void DirectoryOf(const char* path, char (&out)[kPathStore]);

// Keeps ProgramPath and builds ProgramName, ProgramDir and the paths from the
// given working directory. false when the program path or a path built from
// it does not fit its store (a start-up error).
bool BuildPaths(const char* programPath, const char* workingDir);

// BuildPaths with the real working directory, then chdir("/usr/adm") (result ignored).
bool BuildPathsAndChangeDirectory(const char* programPath);
