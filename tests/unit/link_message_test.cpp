/*
 * Checks which payload bytes the message conversion reverses for each command code, and that the
 * wire accessors store little-endian values. The big-endian flag of ConvertLinkMessageFor lets a
 * little-endian build host exercise the big-endian path. ChangedOffsets converts a Patterned
 * message once and collects the bytes that moved, and the tests compare that set with the one a
 * Fields list expands to.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "upslink/message.h"

namespace {

using Bytes = std::array<uint8_t, 512>;

// Payload bytes that differ inside every 4-byte window, so that reversing
// any field changes each of its bytes.
Bytes Patterned(uint8_t command, int countByte = -1) {
  Bytes m{};
  // Neighbouring bytes differ by 7 modulo 256. Swapping a short moves its bytes by 7, and
  // reversing a long moves the outer pair by 21 and the inner pair by 7, so no reversed byte can
  // keep its value.
  for (int i = 0; i < 512; ++i) m[i] = static_cast<uint8_t>(i * 7 + 3);
  m[kLinkMarker] = kLinkMarkerByte;
  m[kLinkStatus] = 0x11;
  m[kLinkCommand] = command;
  // Payload byte 4 is the entry count that code 0x40 reads. At -1 the pattern's own value stays
  // there.
  if (countByte >= 0) m[kLinkPayload + 4] = static_cast<uint8_t>(countByte);
  return m;
}

// Payload offsets changed by one big-endian conversion.
std::set<int> ChangedOffsets(uint8_t command, int countByte = -1) {
  Bytes m = Patterned(command, countByte);
  const Bytes before = m;
  ConvertLinkMessageFor(m.data(), true);
  // The three header bytes are single bytes and must survive the conversion for every code.
  EXPECT_EQ(m[0], before[0]);
  EXPECT_EQ(m[1], before[1]);
  EXPECT_EQ(m[2], before[2]);
  std::set<int> changed;
  for (int i = kLinkPayload; i < 512; ++i)
    if (m[i] != before[i]) changed.insert(i - kLinkPayload);
  return changed;
}

struct Fields {
  std::vector<std::pair<int, int>> list;  // (offset, width)
  Fields& Add(int offset, int width) { list.emplace_back(offset, width); return *this; }
  // Run(24, 2, 24, 2) adds shorts at offsets 24 and 48, which Bytes() expands to 24, 25, 48 and
  // 49.
  Fields& Run(int first, int count, int step, int width) {
    for (int i = 0; i < count; ++i) Add(first + i * step, width);
    return *this;
  }
  std::set<int> Bytes() const {
    std::set<int> s;
    for (auto [off, w] : list)
      for (int b = 0; b < w; ++b) s.insert(off + b);
    return s;
  }
};

// Codes 2..97 that carry no conversion.
const std::set<int> kNoRow = {0x03, 0x0F, 0x10, 0x13, 0x16, 0x17, 0x1B, 0x1C, 0x20, 0x22, 0x23,
                              0x24, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x3B, 0x3C, 0x41,
                              0x42, 0x44, 0x45, 0x46, 0x47, 0x54, 0x57, 0x58, 0x5B};

}  // namespace

TEST(IpcMessage, LittleEndianHostConvertsNothing) {
  ASSERT_FALSE(HostIsBigEndian()) << "these tests assume a little-endian build host";
  for (int code = 0; code < 256; ++code) {
    Bytes m = Patterned(static_cast<uint8_t>(code), 30);
    const Bytes before = m;
    ConvertIPCMessage(m.data());
    ConvertLinkMessageFor(m.data(), false);
    ASSERT_EQ(m, before) << "code " << code;
  }
  uint8_t field[4] = {1, 2, 3, 4};
  SwapIPCShort(field);
  // The field swaps follow the host's byte order too, so here they leave the bytes in place.
  SwapIPCLong(field);
  EXPECT_EQ(field[0], 1);
  EXPECT_EQ(field[3], 4);
}

// On a big-endian host every code with a row changes, every other code is
// left alone, and a second conversion restores the message.
TEST(IpcMessage, BigEndianConversionCoversTheTableAndIsItsOwnInverse) {
  for (int code = 0; code < 256; ++code) {
    // No entries, one, the most that fit, and a count far beyond the message, which must not carry
    // the conversion past its end.
    for (int count : {0, 1, 21, 255}) {
      Bytes m = Patterned(static_cast<uint8_t>(code), count);
      const Bytes before = m;
      ConvertLinkMessageFor(m.data(), true);
      const bool hasRow = code >= 2 && code <= 97 && kNoRow.count(code) == 0;
      EXPECT_EQ(m != before, hasRow) << "code " << code;
      ConvertLinkMessageFor(m.data(), true);
      // The second pass has to find the same count as the first, which holds because the count
      // byte lies outside the fields being reversed.
      ASSERT_EQ(m, before) << "code " << code << " count " << count;
    }
  }
}

TEST(IpcMessage, BigEndianFieldsOfSelectedRows) {
  struct Case {
    const char* name;
    uint8_t code;
    int countByte;
    Fields fields;
  };
  // Offsets count from the payload. For 0x40 the entries start at 24 and are 24 bytes apart, with
  // two shorts each: entry 20 starts at 504 and still fits, while entry 21 would start at 528,
  // beyond the 512-byte message. A count of 30 is therefore cut to 21.
  const std::vector<Case> cases = {
      {"status vector: first 100 bytes kept, 101 longs", 0x02, -1, Fields().Run(100, 101, 4, 32 / 8)},
      {"battery data: 100 longs", 0x06, -1, Fields().Run(100, 100, 4, 4)},
      {"0x07", 0x07, -1, Fields().Add(2, 2).Add(4, 2).Add(136, 2)},
      {"host shutdown", 0x09, -1, Fields().Add(0, 2).Add(2, 2)},
      {"group host", 0x25, -1, Fields().Add(0, 2)},
      {"0x3F", 0x3F, -1, Fields().Add(0, 4)},
      {"0x19", 0x19, -1, Fields().Add(0, 2).Add(2, 2).Add(4, 2).Add(8, 4)},
      {"0x1D", 0x1D, -1, Fields().Add(50, 2).Add(52, 2)},
      {"0x2E", 0x2E, -1, Fields().Add(0, 2).Add(134, 2).Add(136, 2)},
      {"0x36", 0x36, -1, Fields().Add(0, 2).Add(4, 2).Add(6, 2).Add(138, 2)},
      {"0x40 count 0: first long only", 0x40, 0, Fields().Add(0, 4)},
      {"0x40 count 2", 0x40, 2, Fields().Add(0, 4).Run(24, 2, 24, 2).Run(26, 2, 24, 2)},
      {"0x40 count 30: 21 entries fit", 0x40, 30, Fields().Add(0, 4).Run(24, 21, 24, 2).Run(26, 21, 24, 2)},
      {"0x49", 0x49, -1, Fields().Run(0, 64, 2, 2)},
      {"0x4C", 0x4C, -1, Fields().Run(0, 65, 2, 2)},
      {"0x4B", 0x4B, -1, Fields().Add(96, 2)},
      {"0x52", 0x52, -1, Fields().Run(0, 3, 2, 2)},
      {"shutdown delay", 0x55, -1, Fields().Add(2, 2)},
      {"set shutdown delay", 0x56, -1, Fields().Add(2, 2)},
      {"0x5A", 0x5A, -1, Fields().Run(0, 4, 4, 4)},
      {"0x5C", 0x5C, -1, Fields().Add(0, 4).Add(4, 4).Run(8, 120, 4, 4)},
      {"0x5D", 0x5D, -1, Fields().Run(0, 40, 12, 4)},
      {"0x5E", 0x5E, -1, Fields().Add(0, 4).Add(4, 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(ChangedOffsets(c.code, c.countByte), c.fields.Bytes()) << c.name;
  // Codes on both sides of the table, 0x01 and 0x62, are included along with gaps inside it.
  for (uint8_t untouched : {0x00, 0x01, 0x54, 0x57, 0x58, 0x62, 0xFF})
    EXPECT_TRUE(ChangedOffsets(untouched).empty()) << int(untouched);
}

TEST(IpcMessage, ShortAndLongFieldsAreReversed) {
  // The offset sets show only that bytes changed; this test pins the order they end up in.
  Bytes m = Patterned(CMD_SET_SHUTDOWN_DELAY);
  m[kLinkPayload + 2] = 0x12;
  m[kLinkPayload + 3] = 0x34;
  ConvertLinkMessageFor(m.data(), true);
  EXPECT_EQ(m[kLinkPayload + 2], 0x34);
  EXPECT_EQ(m[kLinkPayload + 3], 0x12);

  m = Patterned(CMD_BATTERY_DATA);
  const uint8_t value[4] = {1, 2, 3, 4};
  // The longs of this command start at offset 100, so 124 is the seventh of them.
  std::memcpy(&m[kLinkPayload + 124], value, 4);
  ConvertLinkMessageFor(m.data(), true);
  EXPECT_EQ(m[kLinkPayload + 124], 4);
  EXPECT_EQ(m[kLinkPayload + 125], 3);
  EXPECT_EQ(m[kLinkPayload + 126], 2);
  EXPECT_EQ(m[kLinkPayload + 127], 1);
}

TEST(IpcMessage, WireFieldsAreLittleEndian) {
  uint8_t b[4];
  // -2 is 0xFFFFFFFE, so its low byte 0xFE comes first.
  PutWireI32(b, -2);
  EXPECT_EQ(b[0], 0xFE);
  EXPECT_EQ(b[3], 0xFF);
  EXPECT_EQ(GetWireI32(b), -2);
  PutWireI32(b, 123456);
  // 123456 is 0x0001E240, stored as 40 E2 01 00.
  EXPECT_EQ(b[0], 0x40);
  EXPECT_EQ(b[1], 0xE2);
  EXPECT_EQ(b[2], 0x01);
  EXPECT_EQ(GetWireI32(b), 123456);
  PutWireU16(b, 0xABCD);
  EXPECT_EQ(b[0], 0xCD);
  EXPECT_EQ(GetWireU16(b), 0xABCD);
}
