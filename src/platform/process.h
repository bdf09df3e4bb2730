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
extern const volatile sig_atomic_t& HangupRequested;  // set by the signal handler alone

// What the session does on hang-up (deregister, close). Installed by the
// session's start; before that the hang-up path only exits.
void SetHangupAction(void (*action)());

// What must be closed before a fatal exit (the UPS service endpoints).
// Installed by their owner once they are open.
void SetFatalExitAction(void (*action)());

// Installs the handler of the stop signals (SIGHUP, SIGTERM, SIGINT; it only
// sets HangupRequested) and blocks them; the waits let them through while
// they sleep.
void InstallHangupSignal();

// If the hang-up signal has arrived: run the hang-up action and exit(0).
// Deferred while the SMUX session is being served, so it never cuts a PDU.
void CheckHangup();

// The hang-up steps themselves (action, then exit status 0). Never returns.
[[noreturn]] void HangupHandler();

// Detaches from the terminal; in the detached process runs startSession
// (the session's start-up) before the pid file is written.
void Daemonize(void (*startSession)());

// The one way the daemon tells the operator what went wrong: a line
// "NAME: TEXT" on standard error (the terminal until the detach) and TEXT in
// the system log (daemon facility). Callers report a lasting condition once,
// not at every pass.
void ReportProblem(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same at error priority: something the operator set up will not work.
void ReportError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The check mode's reports go to standard error only, not to the system log.
void SetReportsToTerminalOnly(bool on);

// A start refused before the detach: the reason reported as ReportProblem
// does (a whole line on the terminal), then FatalExit without a text.
[[noreturn]] void RefuseStart(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Runs the fatal-exit action and ends at once with status 1. The reason
// (printf format; made one line by FormatExitReason) goes, before the
// detach, to standard error as it is (the usage text); after it to the
// starting process while that one still waits, which prints it as
// "NAME: TEXT" on standard error. The one way the daemon gives up.
// After the detach the reason also goes to the log (ReportProblem).
[[noreturn]] void FatalExit(const char* format, ...) __attribute__((format(printf, 1, 2)));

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

// Writes "PID\n" to /etc/NAME.pid (the file Daemonize locked before the
// fork, where it could); reports when it cannot. Daemonize refuses the start
// while another daemon holds that lock.
void WritePidFile(const char* programName, int pid);
// The same to a given path (never through a symbolic link); false when it failed.
bool WritePidFileAt(const char* path, int pid);
