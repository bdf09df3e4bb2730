// The status file: the daemon's whole state as `key value` lines (format in
// docs/OPERATIONS.md, "The status file"), replaced atomically at the end of
// every poll cycle and at each change of the session or of the contact with
// the UPS service, for zelstatus and the site's monitoring.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr int kStatusFileFormat = 1;
inline constexpr std::size_t kStatusFileStore = 2048;  // the whole text

// Where the daemon is: before the main loop (logon, start-up fetch), or in it.
enum class DaemonPhase : uint8_t { Starting, Running };

// Start-up, after the detach: the path from the settings (none: no file),
// its directory made (0755) when missing and checked (a directory of root or
// the daemon's user that nobody else may write), the first file written.
// false when no file is written; the reason is in the event log.
bool OpenStatusFile(const char* path);
// The whole state written again (nothing when no file is kept).
void WriteStatusFile(DaemonPhase phase);
// At every tick: a change of the session or of the contact since the last
// write is written at once.
void NoteStatusChange();
// The text the file would hold now (tests; the daemon's clocks as given).
std::size_t FormatStatus(DaemonPhase phase, int64_t now, std::span<char> out);

// The path kept, empty when none (tests).
const char* StatusFilePath();
void ResetStatusFile();  // tests
