// Starting a helper program (the helper scripts, the event command).
#pragma once
#include <sys/types.h>

// Starts argv[0] with argv and envp (argv, never a shell), with no
// descriptor of the daemon's but the standard streams, in its own process
// group (so one past its time limit is killed with everything it started),
// with default signal handling and an empty signal mask. stdinFd >= 0
// becomes its standard input. False (errno set) when it could not start.
bool SpawnChild(const char* const argv[], char* const envp[], int stdinFd, pid_t* pid);
