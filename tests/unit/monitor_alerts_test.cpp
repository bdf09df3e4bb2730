/*
 * Checks how an alert message is prepared and where it comes from. The first tests cover the text:
 * a record is selected from the alert table, cut at the record's end, and its $ variables are
 * replaced within a limited store. The fixture tests cover the file: loading records into the
 * table, noticing a new modification time and reloading. Table, UPS state, path and machine name
 * are process-wide, so tests reset what they change.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/paths.h"
#include "upslink/endpoints.h"
#include "monitor/alerts.h"
#include "monitor/ups_state.h"
#include "platform/platform_test_seam.h"
#include "monitor/monitor_test_seam.h"

namespace {

// One message template with the values put into it. A null machine keeps the name that
// ResetUpsState sets.
struct FillCase {
  const char* text;
  int number;
  int16_t minutes;
  const char* machine;
  std::string expected;
};

TEST(MonitorAlertText, FillAlertVariables) {
  // Minutes of zero or less are shown as 999. Variables are replaced in a fixed order, which shows
  // when the machine name itself holds one: $RET comes after $MACHINE and is still replaced,
  // $MSGNUM comes before it and stays.
  const FillCase cases[] = {
      {"msg $MSGNUM", 12, 0, nullptr, "msg 12"},
      {"$MACHINE", 0, 0, nullptr, "Vexlor ZEL Computer"},
      {"end$RET", 0, 0, "h", "end\r"},
      {"a$WAITb", 0, 0, "h", "a\nb"},
      {"$MINUTES left", 0, 0, "h", "999 left"},
      {"$MINUTES left", 0, -4, "h", "999 left"},
      {"$MINUTES left", 0, 15, "h", "15 left"},
      {"$MACHINE/$MACHINE/$MACHINE", 0, 0, "node", "node/node/node"},
      {"$MESSAGE at start", 3, 0, "h", " at start"},
      {"in $MESSAGE middle", 3, 0, "h", "in  middle"},
      // A value holding a later variable has it replaced too; an earlier one stays.
      {"[$MACHINE]", 7, 0, "a$RETb", "[a\rb]"},
      {"[$MACHINE]", 7, 0, "a$MSGNUMb", "[a$MSGNUMb]"},
      {"$MACHINE", 0, 0, "$MACHINE", "$MACHINE"},  // must end
      {"$msgnum $Machine", 5, 0, "h", "$msgnum $Machine"},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.text);
    ResetUpsState();
    // The field takes 48 characters and the NUL.
    if (c.machine != nullptr) std::snprintf(UpsStateForTest().AlertMachineName, 49, "%s", c.machine);
    char text[384] = {};
    std::snprintf(text, sizeof text, "%s", c.text);
    FillAlertVariables(text, sizeof text, c.number, c.minutes);
    EXPECT_EQ(std::string(text), c.expected);
  }
  ResetUpsState();
}

// A value holding its own variable is replaced again until the store is full.
TEST(MonitorAlertText, SelfContainingValueStopsAtStore) {
  ResetUpsState();
  std::snprintf(UpsStateForTest().AlertMachineName, 49, "x$MACHINE");
  char text[384] = "$MACHINE";
  FillAlertVariables(text, sizeof text, 0, 0);
  const std::string out = text;
  EXPECT_EQ(out.size(), 383u);
  // Each replacement puts one more x in front of $MACHINE. The text grows from 8 characters by one
  // at a time, so after 375 replacements it has 383, the most a store of 384 can hold with its
  // NUL.
  EXPECT_EQ(out, std::string(375, 'x') + "$MACHINE");
  ResetUpsState();
}

TEST(MonitorAlertText, ReplaceVariableBounds) {
  struct Case {
    const char* name;
    std::size_t prefix;    // characters before the occurrences
    int occurrences;
    std::size_t valueLength;
    std::size_t store;
    int replaced;          // occurrences replaced, from the left
  };
  // Two limits apply: the result may not pass 508 characters, and it must fit the store with its
  // NUL. 499 + 9 = 508 is replaced, 499 + 10 = 509 is not; 370 + 13 = 383 fits a store of 384, 370
  // + 14 does not. With two occurrences the first ends at 378, and 378 + 8 = 386 is too long, so
  // the second stays as it was.
  const Case cases[] = {
      {"reaches 508", 499, 1, 9, 1024, 1},
      {"reaches 509", 499, 1, 10, 1024, 0},
      {"store of 384, 383 fits", 370, 1, 13, 384, 1},
      {"store of 384, 384 does not", 370, 1, 14, 384, 0},
      {"second occurrence too long", 370, 2, 8, 384, 1},
      {"shrinking always fits", 505, 1, 0, 1024, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text(c.prefix, 'x');
    for (int i = 0; i < c.occurrences; ++i) text += "$V";
    const std::string value(c.valueLength, 'v');
    std::string buffer = text;
    buffer.resize(c.store, '\0');
    ReplaceVariable(buffer.data(), c.store, "$V", value.c_str());
    std::string expected(c.prefix, 'x');
    for (int i = 0; i < c.occurrences; ++i) expected += i < c.replaced ? value : "$V";
    // The buffer is as long as the whole store; c_str() cuts it at the first NUL for the
    // comparison.
    EXPECT_EQ(std::string(buffer.c_str()), expected);
  }
}

TEST(MonitorAlertText, SelectStopsAtRecordEnd) {
  ResetUpsState();
  std::memset(AlertTableForTest()[40], 'a', kAlertRecordSize);  // no NUL at all
  SelectAlertMessage(40);
  EXPECT_EQ(std::string(UpsState.AlarmText), std::string(147, 'a'));

  std::memset(AlertTableForTest()[0], 0, kAlertRecordSize);
  // The 17 bytes include the NUL and the "junk" behind it, which must not reach the alarm text.
  std::memcpy(AlertTableForTest()[0], "$MINUTES min\0junk", 17);
  UpsStateForTest().ShutdownMinutes = 15;
  SelectAlertMessage(0);
  EXPECT_STREQ(UpsState.AlarmText, "15 min");
  // The table outlives this test, so its records are emptied for the tests that follow.
  std::memset(AlertTableForTest(), 0, sizeof AlertTableForTest());
  ResetUpsState();
}

// Points the alert path at a file in a fresh temporary directory and starts each test with an
// empty table, nothing loaded and no file time seen. TearDown puts the saved path and machine name
// back.
class MonitorAlertFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memcpy(savedPath, AlertCfgPath, sizeof savedPath);
    std::memcpy(savedMachine, MachineName, sizeof savedMachine);
    char tmpl[] = "/tmp/zel-alert-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/alert.cfg";
    std::snprintf(AlertCfgPathForTest(), kPathStore, "%s", path.c_str());
    std::memset(AlertTableForTest(), 0, sizeof AlertTableForTest());
    AlertMessagesLoadedForTest() = false;
    AlertFileTimeForTest()[0] = '\0';
    ResetUpsState();
  }
  void TearDown() override {
    // The file must go before rmdir, which removes only an empty directory. A test may have
    // deleted it already, so the result is ignored.
    std::remove(path.c_str());
    rmdir(dir.c_str());
    std::memcpy(AlertCfgPathForTest(), savedPath, sizeof savedPath);
    std::memcpy(MachineNameForTest(), savedMachine, sizeof savedMachine);
    std::memset(AlertTableForTest(), 0, sizeof AlertTableForTest());
    AlertMessagesLoadedForTest() = false;
    AlertFileTimeForTest()[0] = '\0';
    ResetUpsState();
  }
  // Writes `records` records, record n holding "<tag> n".
  void WriteFile(int records, const char* tag) {
    // Truncates an existing file, so a second call can make it shorter.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (int n = 0; n < records; ++n) {
      uint8_t record[kAlertRecordSize] = {};
      std::snprintf(reinterpret_cast<char*>(record), sizeof record, "%s %d", tag, n);
      std::fwrite(record, sizeof record, 1, f);
    }
    std::fclose(f);
  }
  // Sets a fixed modification time, so that the tests don't depend on the clock. Call it after
  // WriteFile, since writing updates the time.
  void SetModified(time_t when) {
    const timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
  }
  static std::string Record(int n) { return reinterpret_cast<const char*>(AlertTable[n]); }

  char savedPath[kPathStore];
  char savedMachine[sizeof MachineName];
  std::string dir, path;
};

TEST_F(MonitorAlertFile, LoadReadsRecordsAndMachineName) {
  std::memset(MachineNameForTest(), 'h', sizeof MachineNameForTest() - 1);  // 51 characters
  MachineNameForTest()[sizeof MachineNameForTest() - 1] = '\0';
  WriteFile(kAlertRecords, "first");
  ASSERT_TRUE(LoadAlertMessages());
  // The 51 characters of the machine name are cut to the 48 the alert name can hold.
  EXPECT_EQ(std::string(UpsState.AlertMachineName), std::string(48, 'h'));
  EXPECT_EQ(Record(0), "first 0");
  EXPECT_EQ(Record(161), "first 161");

  // A shorter file leaves the records behind it as they were.
  WriteFile(100, "second");
  ASSERT_TRUE(LoadAlertMessages());
  EXPECT_EQ(Record(99), "second 99");
  EXPECT_EQ(Record(100), "first 100");
  EXPECT_EQ(Record(161), "first 161");
}

TEST_F(MonitorAlertFile, HundredRecordsAfterNothing) {
  WriteFile(100, "only");
  ASSERT_TRUE(LoadAlertMessages());
  EXPECT_EQ(Record(99), "only 99");
  // Records beyond the end of the file stay as SetUp left them, empty.
  for (int n = 100; n < kAlertRecords; ++n) EXPECT_EQ(AlertTable[n][0], 0) << n;
}

TEST_F(MonitorAlertFile, EmptyMachineNameEmptiesAlertName) {
  MachineNameForTest()[0] = '\0';
  WriteFile(1, "x");
  ASSERT_TRUE(LoadAlertMessages());
  // The empty name replaces the one set by ResetUpsState; there is no fallback to it.
  EXPECT_STREQ(UpsState.AlertMachineName, "");
}

TEST_F(MonitorAlertFile, MissingFileFailsAtOnce) { EXPECT_FALSE(LoadAlertMessages()); }

TEST_F(MonitorAlertFile, ChangedComparesModificationSecond) {
  EXPECT_EQ(AlertFileChanged(), 0);  // missing is never a change
  WriteFile(1, "x");
  SetModified(1700000000);
  EXPECT_EQ(AlertFileChanged(), 1);  // against the empty time
  EXPECT_EQ(AlertFileChanged(), 0);
  WriteFile(2, "y");  // rewritten within the same second: not noticed
  SetModified(1700000000);
  EXPECT_EQ(AlertFileChanged(), 0);
  SetModified(1700000060);
  EXPECT_EQ(AlertFileChanged(), 1);
  const std::string seen = AlertFileTime;
  EXPECT_EQ(seen.size(), 25u);  // ctime text with its line feed
  std::remove(path.c_str());
  EXPECT_EQ(AlertFileChanged(), 0);
  // A missing file doesn't clear the remembered time.
  EXPECT_EQ(std::string(AlertFileTime), seen);
}

TEST_F(MonitorAlertFile, CheckLoadsThenReloadsOnChange) {
  CheckAlertMessages();
  EXPECT_FALSE(AlertMessagesLoaded);  // retried next cycle

  WriteFile(kAlertRecords, "a");
  SetModified(1700000000);
  CheckAlertMessages();
  EXPECT_TRUE(AlertMessagesLoaded);
  EXPECT_EQ(Record(5), "a 5");

  // The Z exists only in memory, so it shows whether a check read the file again: a reload
  // overwrites it, otherwise it stays.
  AlertTableForTest()[5][0] = 'Z';
  CheckAlertMessages();  // first check sees a change against the empty time
  EXPECT_EQ(Record(5), "a 5");
  AlertTableForTest()[5][0] = 'Z';
  CheckAlertMessages();
  EXPECT_EQ(AlertTable[5][0], 'Z');

  WriteFile(kAlertRecords, "b");
  SetModified(1700000100);
  CheckAlertMessages();
  EXPECT_EQ(Record(5), "b 5");

  std::remove(path.c_str());
  CheckAlertMessages();
  EXPECT_TRUE(AlertMessagesLoaded);
  // Once loaded, the messages stay in use when the file disappears.
  EXPECT_EQ(Record(5), "b 5");
}

}  // namespace
