// The 512-byte service message: byte-order conversion by command code and
// little-endian field access.
#include "upslink/message.h"

#include <array>
#include <cstring>

namespace {

// Host-order probes: on a little-endian host the first byte in memory of the
// 32-bit value is 4, of the 16-bit value 2.
const uint32_t kOrderProbe32 = 0x01020304;
const uint16_t kOrderProbe16 = 0x0102;

bool LongsNeedSwap() {
  uint8_t first;
  std::memcpy(&first, &kOrderProbe32, 1);
  return first != 4;
}

bool ShortsNeedSwap() {
  uint8_t first;
  std::memcpy(&first, &kOrderProbe16, 1);
  return first != 2;
}

void Reverse2(uint8_t* p) {
  uint8_t t = p[0];
  p[0] = p[1];
  p[1] = t;
}

void Reverse4(uint8_t* p) {
  uint8_t t = p[0];
  p[0] = p[3];
  p[3] = t;
  t = p[1];
  p[1] = p[2];
  p[2] = t;
}

// The conversion table. A row lists the command codes it serves and runs of
// equally spaced numeric fields; every field lies apart from the others, so
// the order of the runs does not matter.
struct FieldRun {
  uint8_t width = 0;   // bytes: 2 or 4; 0 ends the row's runs
  uint16_t first = 0;  // payload offset of the first field
  uint16_t count = 1;
  uint16_t step = 0;   // bytes from one field to the next
};

constexpr FieldRun At16(uint16_t offset) { return {2, offset, 1, 0}; }
constexpr FieldRun At32(uint16_t offset) { return {4, offset, 1, 0}; }
constexpr FieldRun Run16(uint16_t first, uint16_t count, uint16_t step = 2) { return {2, first, count, step}; }
constexpr FieldRun Run32(uint16_t first, uint16_t count, uint16_t step = 4) { return {4, first, count, step}; }

// Entries counted by a byte of the payload, two 16-bit fields each.
struct CountedPairs {
  uint16_t count_at = 0;  // 0: the row has none
  uint16_t first = 0, second = 0, stride = 0;
};

constexpr int kMaxRowCodes = 20;
constexpr int kMaxRowRuns = 4;

struct ConversionRow {
  std::array<uint8_t, kMaxRowCodes> codes;  // 0 ends the list (no code below 2 has a row)
  std::array<FieldRun, kMaxRowRuns> runs;
  CountedPairs pairs{};
};

// Codes 2 to 97 index the table; codes outside it and codes without a row
// travel unconverted (among those the daemon sends: CMD_UPS_IDENTITY,
// CMD_LOGON, CMD_MODULE_COUNT, CMD_MODULE_RECORD, so the module count and
// index travel in host order). The codes spelled in hexadecimal are the
// service's commands the daemon never sends, known to it by code only.
constexpr uint8_t kFirstConvertedCode = 0x02, kLastConvertedCode = 0x61;

// 0x40: a 32-bit field, then as many entries as its count byte says.
constexpr int kEntryCountAt = 4, kEntryFirstAt = 24, kEntrySecondAt = 26, kEntryStride = 24;
// 0x5C: two 32-bit fields, then 20 groups of six.
constexpr int kGroups = 20, kGroupFields = 6;
// 0x5D: 40 32-bit fields 12 bytes apart.
constexpr int kSpacedFields = 40, kSpacedStep = 12;

constexpr ConversionRow kConversions[] = {
    {{CMD_STATUS_VECTOR}, {Run32(kStatusVectorNumbersAt, kStatusVectorNumbers)}},
    {{0x04, 0x05, CMD_BATTERY_DATA}, {Run32(kBatteryDataNumbersAt, kBatteryDataNumbers)}},
    {{0x07, 0x08}, {At16(2), At16(4), At16(136)}},
    {{CMD_HOST_SHUTDOWN, 0x0A, 0x38, 0x39, 0x3A, 0x50, 0x53},
     {At16(kHostShutdownFirstAt), At16(kHostShutdownDelayAt)}},
    {{0x0B, 0x0C, 0x0D, 0x0E, CMD_GROUP_HOST, 0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x3D, 0x3E, 0x43, 0x4E,
      0x4F, 0x51, 0x5F, 0x60, 0x61},
     {At16(kGroupHostIndexAt)}},
    {{0x11, 0x12, 0x14, 0x15, 0x18, 0x3F}, {At32(0)}},
    {{0x19, 0x1A}, {At16(0), At16(2), At16(4), At32(8)}},
    {{0x1D, 0x1E}, {At16(50), At16(52)}},
    {{0x1F, 0x21}, {At16(50)}},
    {{0x2D, 0x2E}, {At16(134), At16(136), At16(0)}},
    {{0x35, 0x36, 0x37}, {At16(0), At16(4), At16(6), At16(138)}},
    {{0x40}, {At32(0)}, {kEntryCountAt, kEntryFirstAt, kEntrySecondAt, kEntryStride}},
    {{0x48, 0x49}, {Run16(0, 64)}},
    {{0x4A, 0x4B}, {At16(96)}},
    {{0x4C, 0x4D}, {Run16(0, 65)}},
    {{0x52}, {At16(0), At16(2), At16(4)}},
    {{CMD_GET_SHUTDOWN_DELAY, CMD_SET_SHUTDOWN_DELAY}, {At16(kShutdownDelayValueAt)}},
    {{0x59, 0x5A}, {Run32(0, 4)}},
    {{0x5C}, {At32(0), At32(4), Run32(8, kGroups * kGroupFields)}},
    {{0x5D}, {Run32(0, kSpacedFields, kSpacedStep)}},
    {{0x5E}, {At32(0), At32(4)}},
};

const ConversionRow* RowFor(uint8_t command) {
  if (command < kFirstConvertedCode || command > kLastConvertedCode) return nullptr;
  for (const ConversionRow& row : kConversions) {
    for (uint8_t code : row.codes) {
      if (code == 0) break;
      if (code == command) return &row;
    }
  }
  return nullptr;
}

// A field is touched only when it lies wholly inside the 512 bytes.
bool Fits(int payloadOffset, int width) { return kLinkPayload + payloadOffset + width <= kLinkMessageSize; }

void ReverseField(uint8_t* message, int payloadOffset, int width) {
  if (!Fits(payloadOffset, width)) return;
  uint8_t* p = message + kLinkPayload + payloadOffset;
  if (width == 2) Reverse2(p);
  else Reverse4(p);
}

void ConvertFields(uint8_t* message, const ConversionRow& row) {
  for (const FieldRun& run : row.runs) {
    if (run.width == 0) break;
    for (int k = 0; k < run.count; ++k) ReverseField(message, run.first + k * run.step, run.width);
  }
  const CountedPairs& pairs = row.pairs;
  if (pairs.stride == 0) return;
  // The count is a single byte, never swapped itself; entries are converted
  // only while both of their fields fit (21 at most).
  const int count = message[kLinkPayload + pairs.count_at];
  for (int k = 0; k < count; ++k) {
    const int first = pairs.first + pairs.stride * k, second = pairs.second + pairs.stride * k;
    if (!Fits(first, 2) || !Fits(second, 2)) break;
    ReverseField(message, first, 2);
    ReverseField(message, second, 2);
  }
}

}  // namespace

bool HostIsBigEndian() { return LongsNeedSwap() || ShortsNeedSwap(); }

void SwapIPCShort(uint8_t* field) {
  if (ShortsNeedSwap()) Reverse2(field);
}

void SwapIPCLong(uint8_t* field) {
  if (LongsNeedSwap()) Reverse4(field);
}

void ConvertLinkMessageFor(uint8_t* message, bool bigEndianHost) {
  if (!bigEndianHost) return;
  if (const ConversionRow* row = RowFor(message[kLinkCommand])) ConvertFields(message, *row);
}

void ConvertIPCMessage(uint8_t* message) { ConvertLinkMessageFor(message, HostIsBigEndian()); }

uint16_t GetWireU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

int32_t GetWireI32(const uint8_t* p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  return static_cast<int32_t>(v);
}

void PutWireU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void PutWireI32(uint8_t* p, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

uint16_t GetHostU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

void PutHostU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
