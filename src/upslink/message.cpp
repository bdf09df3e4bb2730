// The 512-byte service message: byte-order conversion by command code and
// little-endian field access.
#include "upslink/message.h"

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

// Reverses the listed payload fields of one message. A field is touched only
// when it lies wholly inside the 512 bytes.
struct FieldSwapper {
  uint8_t* message;

  void S16(int payloadOffset) const {
    if (Fits(payloadOffset, 2)) Reverse2(message + kIPCPayload + payloadOffset);
  }
  void S32(int payloadOffset) const {
    if (Fits(payloadOffset, 4)) Reverse4(message + kIPCPayload + payloadOffset);
  }
  bool Fits(int payloadOffset, int width) const {
    return kIPCPayload + payloadOffset + width <= kIPCMessageSize;
  }
};

void ConvertFields(const FieldSwapper& f, uint8_t command) {
  switch (command) {
    case 0x02:
      for (int off = 100; off <= 500; off += 4) f.S32(off);
      break;
    case 0x04: case 0x05: case 0x06:
      for (int off = 100; off <= 496; off += 4) f.S32(off);
      break;
    case 0x07: case 0x08:
      f.S16(2); f.S16(4); f.S16(136);
      break;
    case 0x09: case 0x0A: case 0x38: case 0x39: case 0x3A: case 0x50: case 0x53:
      f.S16(0); f.S16(2);
      break;
    case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x25:
    case 0x2F: case 0x30: case 0x31: case 0x32: case 0x33: case 0x34:
    case 0x3D: case 0x3E: case 0x43: case 0x4E: case 0x4F: case 0x51:
    case 0x5F: case 0x60: case 0x61:
      f.S16(0);
      break;
    case 0x11: case 0x12: case 0x14: case 0x15: case 0x18: case 0x3F:
      f.S32(0);
      break;
    case 0x19: case 0x1A:
      f.S16(0); f.S16(2); f.S16(4); f.S32(8);
      break;
    case 0x1D: case 0x1E:
      f.S16(50); f.S16(52);
      break;
    case 0x1F: case 0x21:
      f.S16(50);
      break;
    case 0x2D: case 0x2E:
      f.S16(134); f.S16(136); f.S16(0);
      break;
    case 0x35: case 0x36: case 0x37:
      f.S16(0); f.S16(4); f.S16(6); f.S16(138);
      break;
    case 0x40: {
      f.S32(0);
      // The entry count is a single byte after the first field, never swapped
      // itself; entries are converted only while both fields fit (21 at most).
      int count = f.message[kIPCPayload + 4];
      for (int k = 0; k < count; ++k) {
        int first = 24 + 24 * k, second = 26 + 24 * k;
        if (!f.Fits(first, 2) || !f.Fits(second, 2)) break;
        f.S16(first);
        f.S16(second);
      }
      break;
    }
    case 0x48: case 0x49:
      for (int off = 0; off <= 126; off += 2) f.S16(off);
      break;
    case 0x4A: case 0x4B:
      f.S16(96);
      break;
    case 0x4C: case 0x4D:
      for (int off = 0; off <= 128; off += 2) f.S16(off);
      break;
    case 0x52:
      f.S16(0); f.S16(2); f.S16(4);
      break;
    case 0x55: case 0x56:
      f.S16(2);
      break;
    case 0x59: case 0x5A:
      f.S32(0); f.S32(4); f.S32(8); f.S32(12);
      break;
    case 0x5C:
      f.S32(0); f.S32(4);
      for (int k = 0; k < 20; ++k)
        for (int j = 0; j < 6; ++j) f.S32(8 + 24 * k + 4 * j);
      break;
    case 0x5D:
      for (int i = 0; i < 40; ++i) f.S32(12 * i);
      break;
    case 0x5E:
      f.S32(0); f.S32(4);
      break;
    default:
      // Codes without a row (and codes outside 2..97) travel unconverted.
      break;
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

void ConvertIPCMessageFor(uint8_t* message, bool bigEndianHost) {
  if (!bigEndianHost) return;
  ConvertFields(FieldSwapper{message}, message[kIPCCommand]);
}

void ConvertIPCMessage(uint8_t* message) { ConvertIPCMessageFor(message, HostIsBigEndian()); }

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
