// The 512-byte service message and its byte order.
#pragma once
#include <cstdint>

inline constexpr int kLinkMessageSize = 512;
inline constexpr int kLinkPayloadSize = 509;
inline constexpr int kLinkMarker = 0, kLinkStatus = 1, kLinkCommand = 2, kLinkPayload = 3;
inline constexpr uint8_t kLinkMarkerByte = 0xFE;

using IPCMessage = uint8_t[kLinkMessageSize];

enum : int {
  IPC_PENDING = 0, IPC_NOTREADY = 7, IPC_TIMEOUT = 12, IPC_SENDFAIL = 13, IPC_DONE = 17,
  IPC_OPENFAIL = 22, IPC_NOSERVER = 26,
};
enum : uint8_t {
  CMD_UPS_IDENTITY = 0x01, CMD_STATUS_VECTOR = 0x02, CMD_BATTERY_DATA = 0x06,
  CMD_HOST_SHUTDOWN = 0x09, CMD_GROUP_HOST = 0x25, CMD_LOGON = 0x54,
  CMD_GET_SHUTDOWN_DELAY = 0x55, CMD_SET_SHUTDOWN_DELAY = 0x56,
  CMD_MODULE_COUNT = 0x57, CMD_MODULE_RECORD = 0x58,
};
// Reply sizes the daemon copies.
inline constexpr int kUpsIdentitySize = 147, kStatusVectorSize = 504, kBatteryDataSize = 500,
                     kHostShutdownSize = 4, kGroupHostEntrySize = 74, kLogonCredentialSize = 50,
                     kShutdownDelaySize = 4, kModuleRecordRequestSize = 466;

// Payload layouts (offsets from the first payload byte).
// UpsIdentity: the name-present flag and the name field.
inline constexpr int kIdentityNamePresentAt = 66, kIdentityNameAt = 67, kIdentityNameSize = 80;
// StatusVector: one-byte fields, then 32-bit numbers up to its end.
inline constexpr int kStatusVectorNumbersAt = 100;
inline constexpr int kStatusVectorNumbers = (kStatusVectorSize - kStatusVectorNumbersAt) / 4;
// BatteryData: likewise; the valid flag and the 32-bit battery value.
inline constexpr int kBatteryDataNumbersAt = 100;
inline constexpr int kBatteryDataNumbers = (kBatteryDataSize - kBatteryDataNumbersAt) / 4;
inline constexpr int kBatteryValidAt = 6, kBatteryValueAt = 124;
// The battery value counts hundredths of a minute; 9999 minutes is the
// service's "unlimited".
inline constexpr int32_t kBatteryValuePerMinute = 100;
inline constexpr int32_t kBatteryMinutesUnlimited = 9999;
// HostShutdownData: two 16-bit numbers.
inline constexpr int kHostShutdownFirstAt = 0, kHostShutdownDelayAt = 2;
// ShutdownDelayData (the 'U' reply and the 'V' request): the enabled flag, a
// byte not used, the 16-bit delay.
inline constexpr int kShutdownDelayEnabledAt = 0, kShutdownDelayUnusedAt = 1,
                     kShutdownDelayValueAt = 2;
// GroupHostEntry: the 16-bit index, the present flag, the member name (32
// bytes), the address text.
inline constexpr int kGroupHostIndexAt = 0, kGroupHostPresentAt = 2, kGroupHostAddressAt = 35,
                     kGroupHostAddressSize = 39;
// The module record request: the 16-bit index; the reply's record after
// two bytes not read.
inline constexpr int kModuleIndexAt = 0, kModuleRecordAt = 2;

void ConvertIPCMessage(uint8_t* message);
// The same conversion with the host order given (tests simulate a big-endian host).
void ConvertLinkMessageFor(uint8_t* message, bool bigEndianHost);
void SwapIPCShort(uint8_t* field);
void SwapIPCLong(uint8_t* field);
bool HostIsBigEndian();

// Little-endian payload field access by offset (wire order).
uint16_t GetWireU16(const uint8_t* p);
int32_t GetWireI32(const uint8_t* p);
void PutWireU16(uint8_t* p, uint16_t v);
void PutWireI32(uint8_t* p, int32_t v);
// Host-order 16-bit access (fields that travel unconverted, and converted
// messages).
uint16_t GetHostU16(const uint8_t* p);
void PutHostU16(uint8_t* p, uint16_t v);
