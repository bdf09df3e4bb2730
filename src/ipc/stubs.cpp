// Temporary definitions so the tree links while the subsystem is written.
#include "ipc/endpoints.h"
#include "ipc/fetch.h"
#include "ipc/logon.h"
#include "ipc/message.h"
#include "ipc/requests.h"
#include "ipc/tables.h"

std::array<uint8_t*, kMaxNodes> Nodes{};
int NodeCount = 0;
int CurrentServer = -1;
int ThisHostIndex = 0;
char ThisHostAddress[32];
std::array<int32_t, kMaxNodes> RoundTrip{};
std::array<std::array<uint8_t, kModuleRecordSize>, kMaxModules> ModuleTable{};
int32_t ModuleCount = 0;
bool AllocateNodes() { return false; }
int FindNode(const char*) { return -1; }
std::size_t CopyField(const uint8_t*, int, int, char* out, std::size_t) { out[0] = 0; return 0; }
IPCTransportKind IPCTransport = IPCTransportKind::Udp;
uint16_t ServicePort = 0;
int RequestEndpoint = -1, LogonEndpoint = -1;
bool IPCInitialised = false;
char MachineName[52];
char HostAddress[32];
int InitIPCModule() { return IPC_OPENFAIL; }
int OpenIPCEndpoint() { return -1; }
bool SendIPCMessage(int, const char*, const uint8_t*) { return false; }
int ReceiveIPCMessage(int, uint8_t*, IPCSender*) { return 0; }
int ReceiveIPCMessageNow(int, uint8_t*, IPCSender*) { return 0; }
void CloseIPCModule() {}
void GetHostIdentity() {}
bool SenderIs(const IPCSender&, const char*) { return false; }
void ForceUnixTransport(bool) {}
RequestSlot RequestTable[kRequestSlots];
int SlotCursor = 30;
uint8_t OutgoingMessage[512];
void ResetRequestTable() {}
int PostIPCRequest(int, uint8_t, const uint8_t*, int, uint8_t*, int, int) { return -1; }
int GetIPCRequestStatus(int) { return IPC_TIMEOUT; }
void CollectIPCReplies() {}
int TransactIPCRequest(int, uint8_t, const uint8_t*, int, uint8_t*, int, int) { return IPC_TIMEOUT; }
bool RequestIPCData(int, uint8_t, uint8_t*, int) { return false; }
void MatchIPCReply(const uint8_t*, int, const IPCSender&) {}
int LogonToServer(const char*) { return IPC_NOSERVER; }
int EnumerateGroupHosts(const char*) { return 0; }
void StartupFetch() {}
bool FetchModuleTable() { return false; }
