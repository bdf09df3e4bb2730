// Which session reaches the host agent: SMUX, AgentX, or (auto) AgentX when
// the master's AgentX socket is there and SMUX otherwise, decided again
// whenever the session in use is down.
#pragma once

// The session start Daemonize runs (by the settings' master_protocol).
// FatalExit as the chosen session's start has it.
void StartChosenSession();

// The session that reaches the host agent now, and whether it is up (the
// master holds our registration of vxlUps), for the status file.
enum class SessionProtocol : bool { Smux, Agentx };
SessionProtocol SessionInUse();
bool SessionUp();
