// What the daemon knows of the UPS servers, the group's hosts and the
// service's software modules.
#include "upslink/tables.h"

#include <cstring>
#include <new>
#include "upslink/link_store.h"

namespace {

std::array<uint8_t*, kMaxNodes> TheNodes{};
int TheNodeCount = 0;
int TheCurrentServer = -1;
int TheThisHostIndex = 0;
char TheThisHostAddress[32];
std::array<int32_t, kMaxNodes> TheRoundTrip{};
std::array<std::array<uint8_t, kModuleRecordSize>, kMaxModules> TheModuleTable{};
int32_t TheModuleCount = 0;

}  // namespace

const std::array<uint8_t*, kMaxNodes>& Nodes = TheNodes;
const int& NodeCount = TheNodeCount;
const int& CurrentServer = TheCurrentServer;
const int& ThisHostIndex = TheThisHostIndex;
const char (&ThisHostAddress)[32] = TheThisHostAddress;
const std::array<int32_t, kMaxNodes>& RoundTrip = TheRoundTrip;
const std::array<std::array<uint8_t, kModuleRecordSize>, kMaxModules>& ModuleTable = TheModuleTable;
const int32_t& ModuleCount = TheModuleCount;

std::array<uint8_t*, kMaxNodes>& NodesStore() { return TheNodes; }
int& NodeCountStore() { return TheNodeCount; }
int& ThisHostIndexStore() { return TheThisHostIndex; }
char (&ThisHostAddressStore())[32] { return TheThisHostAddress; }
std::array<int32_t, kMaxNodes>& RoundTripStore() { return TheRoundTrip; }
std::array<std::array<uint8_t, kModuleRecordSize>, kMaxModules>& ModuleTableStore() { return TheModuleTable; }
int32_t& ModuleCountStore() { return TheModuleCount; }

std::array<uint8_t*, kMaxNodes>& NodesForTest() { return TheNodes; }
int& NodeCountForTest() { return TheNodeCount; }
int& CurrentServerForTest() { return TheCurrentServer; }
int& ThisHostIndexForTest() { return TheThisHostIndex; }
char (&ThisHostAddressForTest())[32] { return TheThisHostAddress; }
std::array<int32_t, kMaxNodes>& RoundTripForTest() { return TheRoundTrip; }
std::array<std::array<uint8_t, kModuleRecordSize>, kMaxModules>& ModuleTableForTest() { return TheModuleTable; }
int32_t& ModuleCountForTest() { return TheModuleCount; }

// The records live for the whole process; a second call keeps those already
// allocated.
bool AllocateNodes() {
  for (auto& record : TheNodes) {
    if (record != nullptr) continue;
    record = new (std::nothrow) uint8_t[kNodeRecordSize]();
    if (record == nullptr) return false;
  }
  return true;
}

bool FieldEquals(const uint8_t* record, int offset, int size, const char* text) {
  if (record == nullptr || text == nullptr) return false;
  const char* field = reinterpret_cast<const char*>(record + offset);
  std::size_t fieldLength = strnlen(field, static_cast<std::size_t>(size));
  std::size_t textLength = strnlen(text, static_cast<std::size_t>(size) + 1);
  return fieldLength == textLength && std::memcmp(field, text, fieldLength) == 0;
}

void SelectServer(int index) { TheCurrentServer = index; }

int FindNode(const char* address) {
  int count = NodeCount < 0 ? 0 : (NodeCount > kMaxNodes ? kMaxNodes : NodeCount);
  for (int i = 0; i < count; ++i)
    if (FieldEquals(Nodes[i], kNodeAddress, kNodeAddressSize, address)) return i;
  return -1;
}

std::size_t CopyField(const uint8_t* record, int offset, int size, char* out, std::size_t outSize) {
  if (out == nullptr || outSize == 0) return 0;
  out[0] = 0;
  if (record == nullptr || size <= 0) return 0;
  const char* field = reinterpret_cast<const char*>(record + offset);
  std::size_t length = strnlen(field, static_cast<std::size_t>(size));
  if (length > outSize - 1) length = outSize - 1;
  std::memcpy(out, field, length);
  out[length] = 0;
  return length;
}
