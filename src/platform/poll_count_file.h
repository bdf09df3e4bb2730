// "zelagent.cfg": the poll count record beside the program (4 bytes, host
// order; bytes after them are kept as they are).
#pragma once
#include <cstdint>

enum class PollCountFile {
  Ok,             // the record was read
  Missing,        // no such file
  SymbolicLink,   // a link that is not followed: someone else may have planted it
  NotRegular,     // a FIFO, device or directory
  Short,          // shorter than one record, still after the read retries
  TooLarge,       // larger than any input file (kMaxInputFileBytes): damaged
  Unreadable,     // any other failure to open or read
};

// A symbolic link is followed only when root or the daemon's own user made it,
// in a directory no one else can write to (a package may link the file into
// /var), and only one link deep; any other link is neither read nor written
// through, nor replaced.
//
// Reads the record at offset 0. A file shorter than the record is read again
// after pauses of 100 ms, six attempts in all (it may be being rewritten).
PollCountFile ReadPollCountFile(const char* path, int32_t* value);

// Replaces the record: a temporary file in the same directory gets the new
// record and the old file's bytes after it, is flushed to disk and renamed
// over the file, so a crash or a full disk never leaves a half-written one.
// The old file's mode is kept (a new one gets 0666 less the umask). Through a
// link that is followed, the link stays and its target is replaced. Refuses
// any other link and a file that is not regular. true when written.
bool WritePollCountFile(const char* path, int32_t value);

// What start-up makes of the file: the poll count to use, whether it is to
// be written back, and a reason for the operator (nullptr when there is
// nothing to say). A count no SET accepts (below 1, or a poll less often
// than once a day) and a file larger than any input file are damage: the
// default of the tick replaces them.
struct PollCountChoice {
  int32_t value;
  bool writeDefault;
  const char* reason;
};
PollCountChoice ChoosePollCount(PollCountFile file, int32_t stored, int32_t pollTick);

// A poll period longer than this (in seconds) is no pace for watching a UPS:
// a SET refuses it, and a file holding one is damaged.
inline constexpr int64_t kLongestQuietPollSeconds = 24 * 3600;

// A count a SET accepts at this tick (0: a second): 1 and up, for a poll
// period of at most kLongestQuietPollSeconds.
bool PollCountAllowed(int64_t count, int32_t pollTick);
