// Opening the files the daemon reads (peer entry, MIB definitions, settings,
// community list, alert texts, answer files): never blocks, takes only a
// regular file of bounded size, and follows a symbolic link only when no one
// but root could have planted it.
#pragma once
#include <cstddef>
#include <cstdio>

enum class InputFileStatus {
  Opened,
  Missing,     // the open failed (no such file, no right to read it, ...)
  NotRegular,  // a FIFO, a device, a directory or a socket
  TooLarge,    // over kMaxInputFileBytes
  UntrustedLink,  // a symbolic link that is not followed (see TrustedLinkTarget)
};

// No file the daemon reads is anywhere near this; a bigger one is a mistake
// (or a link to something endless) and is refused rather than read.
inline constexpr long kMaxInputFileBytes = 1L << 20;

struct InputFileProblem {
  InputFileStatus status = InputFileStatus::Opened;
  char text[320] = {};  // "PATH: why", for the operator; empty when opened
};

// The file that path stands for, in target: path itself, or the target of a
// symbolic link that root (or the daemon's own user) made in a directory no
// one else can write to, as the package links its files into /etc/opt and
// /var/opt. false for any other link: someone else may have planted it. One
// link deep: a link found at the target is not followed either.
bool TrustedLinkTarget(const char* path, char* target, std::size_t targetSize);

// The file opened for reading ("r"), or nullptr with the reason in problem
// (and in LastInputFileProblem). A FIFO is opened without waiting for a
// writer, then refused.
std::FILE* OpenInputFile(const char* path, InputFileProblem* problem = nullptr);

// The outcome of the last OpenInputFile call.
const InputFileProblem& LastInputFileProblem();

// True when the last OpenInputFile found the file there but refused it: the
// callers end the daemon then, since the file is plainly not what it should be.
bool InputFileRefused();
