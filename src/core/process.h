// Detaching, the pid file, the hang-up path and the fatal exit.
#pragma once
#include <cstdarg>
#include <csignal>
#include <cstddef>
#include <span>

// The signals that stop the daemon in good order: the hang-up, and the
// default signals of `kill`, service managers and the terminal.
inline constexpr int kStopSignals[] = {SIGHUP, SIGTERM, SIGINT};

// Set by the hang-up signal (and by SIGTERM and SIGINT, which stop the
// daemon the same orderly way); acted on by the waits (CheckHangup).
extern volatile sig_atomic_t HangupRequested;

// What the SMUX side does on hang-up (deregister, close). Installed by
// setup_smux_peer; before that the hang-up path only exits.
void SetHangupAction(void (*action)());

// Installs the handler of the stop signals (SIGHUP, SIGTERM, SIGINT; it only
// sets HangupRequested) and blocks them; the waits let them through while
// they sleep.
void InstallHangupSignal();

// If the hang-up signal has arrived: run the hang-up action and exit(0).
// Deferred while the SMUX session is being served, so it never cuts a PDU.
void CheckHangup();

// The hang-up steps themselves (action, then exit status 0). Never returns.
[[noreturn]] void HangupHandler();

void Daemonize();

// Closes the UPS service endpoints and ends at once with status 1. The text
// (when not empty, made by FormatExitReason) goes to the starting process
// while it still waits, which prints it as "NAME: TEXT" on standard error.
[[noreturn]] void FatalExit(const char* format, ...);

// Why the daemon ends, as one line: the message formatted, line ends made
// blanks, cut to fit `out` (always terminated). Every report of a fatal end
// takes its text from here. The length written.
std::size_t FormatExitReason(std::span<char> out, const char* format, va_list args);
inline constexpr std::size_t kExitReasonSize = 512;

// The starting process waits this long for the daemon to settle; it ends
// with the daemon's exit status when the daemon ended within it, else 0.
inline constexpr int kSettleSeconds = 5;

// The start-up report channel to the starting process: closed once the
// start-up steps that can fail have passed (a later end is still told by
// its exit status).
void ReleaseStartupReport();

// Writes "PID\n" to /etc/NAME.pid; silent when it cannot.
void WritePidFile(const char* programName, int pid);
// The same to a given path (never through a symbolic link); false when it failed.
bool WritePidFileAt(const char* path, int pid);
