// The program's name and directory and the paths of the files beside it.
#pragma once
#include <cstddef>

inline constexpr std::size_t kPathStore = 256;  // at most 255 characters

extern char ProgramPath[kPathStore];
extern char ProgramName[kPathStore];
extern char ProgramDir[kPathStore];
extern char DefsPath[kPathStore];
extern char AgentCfgPath[kPathStore];
extern char AlertCfgPath[kPathStore];
extern char GetScriptPath[kPathStore];
extern char SetScriptPath[kPathStore];
extern char SysNameAnswerPath[kPathStore];
extern char HostConditionAnswerPath[kPathStore];
extern char SetAnswerPath[kPathStore];
extern char SettingsPath[kPathStore];   // the text settings file "zelagent.conf"

// Keeps ProgramPath and builds ProgramName, ProgramDir and the paths from the
// given working directory. false when the program path or a path built from
// it does not fit its store (a start-up error).
bool BuildPaths(const char* programPath, const char* workingDir);

// BuildPaths with the real working directory, then chdir("/usr/adm") (result ignored).
bool BuildPathsAndChangeDirectory(const char* programPath);
