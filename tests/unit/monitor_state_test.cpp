/*
 * Checks how battery minutes, shutdown delay and UPS name are taken from raw records, including
 * values at the edges. The two number conversions work on local buffers; the name tests write the
 * global identity record and call TakeUpsName, so their fixture resets the state before and after.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "monitor/ups_state.h"
#include "monitor/monitor_test_seam.h"

namespace {

struct BatteryCase {
  uint8_t valid;
  int32_t value;
  int32_t minutes;
};

TEST(MonitorState, BatteryLifeFromData) {
  // The value is divided by 100 and cut towards zero: 2000 gives 20, 99 gives 0, -150 gives -1.
  // From 999900 to 999999 the result is 30, while 999899 and 1000000 are divided as usual. Without
  // the valid flag it is -1.
  const BatteryCase cases[] = {
      {1, 2000, 20},   {1, 999900, 30}, {1, 999999, 30}, {1, 999899, 9998},
      {1, -150, -1},   {1, -250, -2},   {1, 99, 0},      {0, 2000, -1},
      {0, 999900, -1}, {1, 1000000, 10000},
  };
  for (const BatteryCase& c : cases) {
    uint8_t data[500] = {};
    data[6] = c.valid;
    std::memcpy(data + 124, &c.value, sizeof c.value);
    EXPECT_EQ(BatteryLifeFromData(data), c.minutes) << c.value << " valid " << int(c.valid);
  }
}

TEST(MonitorState, ShutdownDelayFromData) {
  struct Case {
    uint8_t enabled;
    uint16_t delay;
    int32_t expected;
  };
  const Case cases[] = {{1, 5, 5}, {1, 65535, 65535}, {1, 0, 0}, {0, 5, -1}, {0, 65535, -1}};
  for (const Case& c : cases) {
    // Byte 1 is filled with 0xAA to show that it is ignored. The delay is unsigned, so 65535 stays
    // 65535 and is not mistaken for -1.
    uint8_t data[4] = {c.enabled, 0xAA, 0, 0};
    std::memcpy(data + 2, &c.delay, sizeof c.delay);
    EXPECT_EQ(ShutdownDelayFromData(data), c.expected) << c.delay;
  }
}

class MonitorUpsName : public ::testing::Test {
 protected:
  void SetUp() override { ResetUpsState(); }
  void TearDown() override { ResetUpsState(); }
};

TEST_F(MonitorUpsName, AbsentNameChangesNothing) {
  std::memcpy(UpsIdentityForTest().data() + 67, "UPS-A", 5);
  TakeUpsName();
  EXPECT_STREQ(UpsState.UpsName, "");
  EXPECT_EQ(UpsState.UpsNameKnown, 0);
}

TEST_F(MonitorUpsName, ShortNameTaken) {
  UpsIdentityForTest()[66] = 1;
  std::memcpy(UpsIdentityForTest().data() + 67, "UPS-A", 6);
  TakeUpsName();
  EXPECT_STREQ(UpsState.UpsName, "UPS-A");
  EXPECT_EQ(UpsState.UpsNameKnown, 1);
}

// The 80-byte field filled to the end of the record, no NUL anywhere.
TEST_F(MonitorUpsName, UnterminatedLongNameCutToStore) {
  UpsIdentityForTest()[66] = 1;
  for (int i = 67; i < 147; ++i) UpsIdentityForTest()[i] = static_cast<uint8_t>('a' + (i - 67) % 26);
  TakeUpsName();
  EXPECT_EQ(std::string(UpsState.UpsName), "abcdefghijklmnopqrstuvw");
  EXPECT_EQ(UpsState.UpsNameKnown, 1);
}

}  // namespace
