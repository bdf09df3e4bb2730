// Detaching, the pid file, the hang-up path and the fatal exit.
#pragma once
#include <csignal>

// Set by the hang-up signal; acted on by the waits (CheckHangup).
extern volatile sig_atomic_t HangupRequested;

// What the SMUX side does on hang-up (deregister, close). Installed by
// setup_smux_peer; before that the hang-up path only exits.
void SetHangupAction(void (*action)());

// Installs the hang-up signal handler (it only sets HangupRequested) and
// blocks the signal; the waits let it through while they sleep.
void InstallHangupSignal();

// If the hang-up signal has arrived: run the hang-up action and exit(0).
// Deferred while the SMUX session is being served, so it never cuts a PDU.
void CheckHangup();

// The hang-up steps themselves (action, then exit status 0). Never returns.
[[noreturn]] void HangupHandler();

void Daemonize();

// Writes the reason (printf format) to the event log, closes the UPS service
// endpoints and ends at once with status 1.
[[noreturn]] void FatalExit(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes "PID\n" to /etc/NAME.pid; silent when it cannot.
void WritePidFile(const char* programName, int pid);
// The same to a given path (never through a symbolic link); false when it failed.
bool WritePidFileAt(const char* path, int pid);
