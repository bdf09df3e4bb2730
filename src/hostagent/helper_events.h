// What the local-agent helpers tell the event log: no write community, a
// helper script that fails, hangs or is killed, and the values read at last.
// The scripts' arguments carry the community: only the script's name and
// its exit status are ever written.
#pragma once
#include <cstdint>

// Start-up found no WRITE line that fits in snmpd.comm (the settings file's
// fallback community, if any, is used instead).
void NoteNoWriteCommunity();
// A helper script run ended: result as RunScript gives it; `killed` past its limit.
void NoteScriptEnd(const char* scriptPath, int result, bool killed, int64_t limitMilliseconds);
// Both values of the get scripts have been read.
void NoteAgentValuesRead();
// A get script ran but its answer file could not be used.
void NoteAnswerFileFailed(const char* answerPath);

void ResetHelperEvents();  // tests
