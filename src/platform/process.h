// Detaching, the pid file, the hang-up path and the fatal exit.
#pragma once
#include <csignal>

// Set by the hang-up signal; acted on by the waits (CheckHangup).
extern volatile sig_atomic_t HangupRequested;

// What the session does on hang-up (deregister, close). Installed by the
// session's start; before that the hang-up path only exits.
void SetHangupAction(void (*action)());

// What must be closed before a fatal exit (the UPS service endpoints).
// Installed by their owner once they are open.
void SetFatalExitAction(void (*action)());

// Installs the hang-up signal handler (it only sets HangupRequested) and
// blocks the signal; the waits let it through while they sleep.
void InstallHangupSignal();

// If the hang-up signal has arrived: run the hang-up action and exit(0).
// Deferred while the SMUX session is being served, so it never cuts a PDU.
void CheckHangup();

// The hang-up steps themselves (action, then exit status 0). Never returns.
[[noreturn]] void HangupHandler();

// Detaches from the terminal; in the detached process runs startSession
// (the session's start-up) before the pid file is written.
void Daemonize(void (*startSession)());

// Writes the reason (printf format, written as given: a usage text, or a
// line that names the fault) to the standard error, runs the fatal-exit
// action and ends at once with status 1. The one way the daemon gives up.
[[noreturn]] void FatalExit(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes "PID\n" to /etc/NAME.pid; silent when it cannot.
void WritePidFile(const char* programName, int pid);
// The same to a given path (never through a symbolic link); false when it failed.
bool WritePidFileAt(const char* path, int pid);
