// Server and host tables, module table.
#pragma once
#include <array>
#include <cstdint>

inline constexpr int kMaxNodes = 64;
inline constexpr int kNodeRecordSize = 497;
// NodeRecord field offsets
inline constexpr int kNodeRole = 101;
inline constexpr int kNodeMemberName = 102;          // 32 bytes
inline constexpr int kNodeAddress = 134;             // 69 bytes
inline constexpr int kNodeAddressSize = 69;
inline constexpr int kNodeServerAddress = 203;       // 44 bytes
inline constexpr int kNodeServerAddressSize = 44;
inline constexpr int kNodeHasBatteryData = 247;
inline constexpr int kNodeHasShutdownDelay = 326;
inline constexpr int kNodeCanSetShutdownDelay = 327;
inline constexpr int kNodeHasModuleTable = 329;

inline constexpr int kMaxModules = 10;
inline constexpr int kModuleRecordSize = 464;
inline constexpr int kModuleName = 0, kModuleNameSize = 220;
inline constexpr int kModuleVersion = 220, kModuleVersionSize = 6;
inline constexpr int kModuleDate = 226, kModuleDateSize = 18;
// The date's text, MM/DD/YY HH:MM:SS: where each two-digit number starts.
inline constexpr int kModuleDateMonthAt = 0, kModuleDateDayAt = 3, kModuleDateYearAt = 6,
                     kModuleDateHourAt = 9, kModuleDateMinuteAt = 12, kModuleDateSecondAt = 15;
inline constexpr int kModulePurpose = 244, kModulePurposeSize = 220;

extern const std::array<uint8_t*, kMaxNodes>& Nodes;  // allocated once at start-up
extern const int& NodeCount;
extern const int& CurrentServer;     // -1 until start-up sets 0
extern const int& ThisHostIndex;
extern const char (&ThisHostAddress)[32];
extern const std::array<int32_t, kMaxNodes>& RoundTrip;
extern const std::array<std::array<uint8_t, kModuleRecordSize>, kMaxModules>& ModuleTable;
extern const int32_t& ModuleCount;

bool AllocateNodes();          // false when an allocation fails
void SelectServer(int index);  // CurrentServer: -1 during start-up, 0 once logged on
int FindNode(const char* address);
// True when the text field of a record (bounded by its size, terminated or
// not) holds exactly the given text.
bool FieldEquals(const uint8_t* record, int offset, int size, const char* text);
// The text of a record's field, bounded by its size (never reads past it; an
// unterminated field is all `size` bytes), copied into out cut to outSize-1
// characters and terminated. Returns the length copied.
std::size_t CopyField(const uint8_t* record, int offset, int size, char* out, std::size_t outSize);
