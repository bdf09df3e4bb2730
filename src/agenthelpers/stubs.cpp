// Temporary definitions so the tree links while the subsystem is written.
#include "agenthelpers/community.h"
#include "agenthelpers/scripts.h"

char AgentCommunity[52];
uint16_t CommunityAddressKind = 0;
bool FindWriteCommunity() { return false; }
bool FindWriteCommunityIn(const char*, const char*) { return false; }
void ReadAgentValues() {}
void SetAgentUpsRole(int) {}
const char* ScriptAgentAddress() { return ""; }
int RunScript(const char* const[]) { return -1; }
int ReadAnswerFile(const char*, char* out, std::size_t) { out[0] = 0; return -1; }
