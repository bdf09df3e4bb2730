/*
 * Puts UPS state, alarm rows, countdown and contact watch into known states through the test
 * seams, then checks the text FormatStatus makes of them and the file that OpenStatusFile and
 * WriteStatusFile keep on disk. The text has one line per entry, a key, a blank and a value, and
 * ParseStatus reads both the formatted text and the file back into a map. All that state is
 * global, so the fixture resets it before and after each test. In the file tests OpenStatusFile
 * comes first, since WriteStatusFile takes no path and uses the one kept from there.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/ups_mib.h"
#include "core/status_file.h"
#include "monitor/analysis.h"
#include "monitor/contact.h"
#include "monitor/ups_state.h"
#include "platform/pace.h"
#include "platform_temp_dir.h"
#include "platform/platform_test_seam.h"
#include "monitor/monitor_test_seam.h"
#include "agent/agent_test_seam.h"

namespace {

// Splits each line at its first blank, so a value may be empty or hold blanks of its own. A line
// without a blank fails the check but does not throw: npos + 1 wraps to 0, and key and value both
// become the whole line. emplace refuses a key that is already there, which turns a repeated key
// into a failure.
std::map<std::string, std::string> ParseStatus(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t space = line.find(' ');
    EXPECT_NE(space, std::string::npos) << line;
    EXPECT_TRUE(values.emplace(line.substr(0, space), line.substr(space + 1)).second) << line;
  }
  return values;
}

// A clock that stands still, so that the age of the last answer is exact.
int64_t FakeClock() { return 1000; }

class CoreStatusFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetUpsState();
    ResetAnalysisState();
    ResetContactWatch();
    ResetStandardUpsView();
    ResetPace();
    ResetStatusFile();
  }
  void TearDown() override {
    ResetUpsState();
    ResetAnalysisState();
    ResetContactWatch();
    ResetStandardUpsView();
    ResetPace();
    ResetStatusFile();
  }
  // Formats with a fixed time, so that "written" and the times derived from it can be compared
  // exactly. A text that fills the store or lacks its final line end fails here, before it is
  // parsed.
  std::map<std::string, std::string> Now(DaemonPhase phase = DaemonPhase::Running,
                                         int64_t now = 5000) {
    char text[kStatusFileStore];
    const std::size_t length = FormatStatus(phase, now, text);
    EXPECT_LT(length, sizeof text);
    EXPECT_EQ(text[length - 1], '\n');
    return ParseStatus(std::string(text, length));
  }
};

TEST_F(CoreStatusFile, StartValuesSayWhatIsNotKnown) {
  auto v = Now(DaemonPhase::Starting);
  EXPECT_EQ(v["format"], "1");
  EXPECT_EQ(v["written"], "5000");
  EXPECT_EQ(v["daemon_pid"], std::to_string(getpid()));
  EXPECT_EQ(v["phase"], "starting");
  EXPECT_EQ(v["poll_tick_us"], "200000");
  EXPECT_EQ(v["condition"], "2");
  EXPECT_EQ(v["line"], "2");
  EXPECT_EQ(v["battery_minutes"], "unknown");
  EXPECT_EQ(v["battery_charge_percent"], "unknown");
  EXPECT_EQ(v["shutdown_delay_minutes"], "off");
  EXPECT_EQ(v["countdown_minutes"], "none");
  EXPECT_EQ(v["alarm_text"], "");
  EXPECT_EQ(v["alarms_present"], "0");
  EXPECT_EQ(v["alarms"], "none");
  EXPECT_EQ(v["service_contact"], "none-yet");
  EXPECT_EQ(v["service_last_answer"], "none");
  EXPECT_EQ(v["session_protocol"], "smux");
  EXPECT_EQ(v["session_state"], "down");
  // The lookups above use operator[], which adds a name the text lacks, so the count covers those
  // names as well as the written ones. A new entry in the format changes this number.
  EXPECT_EQ(v.size(), 26u);  // and no key twice
}

TEST_F(CoreStatusFile, PowerFailureWithCountdownAlarmsAndLostContact) {
  CountdownStateForTest() = 0;
  UpsStateForTest().ShutdownMinutes = 9;
  // More than a minute back, so that the analysis below takes its minute step at once instead of
  // waiting for one.
  LastMinuteTimeForTest() = AnalysisClock() - 61;
  AnalysisTrapSink = nullptr;
  AnalyseStatusChange();  // its step announces 9 minutes, and holds 8 for the next
  UpsStateForTest().MibCondition = kConditionDegraded;
  UpsStateForTest().LineStatus = kLinePowerFailure;
  std::strcpy(UpsStateForTest().UpsName, "Rack A");
  UpsStateForTest().EstimatedBatteryLife = 12;
  UpsStateForTest().AutoShutdownDelay = 2;
  std::strcpy(UpsStateForTest().AlarmText, "Power failed.\nShutdown in 9\tminutes");
  StandardAlarmsForTest().rows[0] = AlarmRow{1, UpsAlarm::OnBattery, 0, 0};
  StandardAlarmsForTest().rows[1] = AlarmRow{2, UpsAlarm::CommunicationsLost, 0, 0};
  StandardAlarmsForTest().count = 2;
  ContactClock = FakeClock;
  StartContactWatch();
  NoteServiceAnswer();  // the last answer at clock 1000
  // Moves the clock to exactly one window after the answer: an age equal to the window already
  // counts as lost.
  ContactClock = [] { return int64_t{1000} + ContactWindowSeconds(); };
  // Ten ticks of 200000 microseconds give the 2.000 seconds checked at the end.
  PollCountForTest() = 10;

  auto v = Now(DaemonPhase::Running, 5000);
  EXPECT_EQ(v["phase"], "running");
  // Lost contact outweighs what the analysis last said.
  EXPECT_EQ(v["condition"], "1");
  EXPECT_EQ(v["condition_text"], "contact-lost");
  EXPECT_EQ(v["line_text"], "power-failure");
  EXPECT_EQ(v["ups_name"], "Rack A");
  EXPECT_EQ(v["battery_minutes"], "12");
  EXPECT_EQ(v["shutdown_delay_minutes"], "2");
  EXPECT_EQ(v["countdown_minutes"], "9");
  EXPECT_EQ(v["alarm_text"], "Power failed. Shutdown in 9 minutes");  // one line
  EXPECT_EQ(v["alarms_present"], "2");
  EXPECT_EQ(v["alarms"], "upsAlarmOnBattery upsAlarmCommunicationsLost");
  EXPECT_EQ(v["service_contact"], "lost");
  // The contact clock and the written time have different origins, so the file gives the answer's
  // age taken off the written time: 5000 less one window, not the 1000 of the fake clock.
  EXPECT_EQ(v["service_last_answer"], std::to_string(5000 - ContactWindowSeconds()));
  EXPECT_EQ(v["poll_count"], "10");
  EXPECT_EQ(v["poll_cycle_seconds"], "2.000");
}

// Fills both text fields to their last byte without a terminator and sets a row for each known
// alarm. The formatter has to stop at the field size by itself, and the length check in Now shows
// that the whole text still fits.
TEST_F(CoreStatusFile, LongestValuesFitTheStore) {
  std::memset(UpsStateForTest().UpsName, 'n', sizeof UpsStateForTest().UpsName);  // no terminator
  std::memset(UpsStateForTest().AlarmText, 'a', sizeof UpsStateForTest().AlarmText);
  for (std::size_t i = 0; i < kUpsAlarms.size(); ++i)
    StandardAlarmsForTest().rows[i] = AlarmRow{static_cast<uint32_t>(i + 1), kUpsAlarms[i], 0, 0};
  StandardAlarmsForTest().count = kMaxAlarmRows;
  auto v = Now();
  EXPECT_EQ(v["ups_name"], std::string(sizeof UpsState.UpsName, 'n'));
  EXPECT_EQ(v["alarm_text"], std::string(sizeof UpsState.AlarmText, 'a'));
  EXPECT_EQ(v["session_since"].empty(), false);  // the last line is there
}

TEST_F(CoreStatusFile, WrittenWholeReadableByAllAndReplacedByRename) {
  CoreTempDir dir;
  const std::string path = dir.File("run/status");  // the directory is made
  // Opening makes the missing directory, writes a first file at once and keeps the path for the
  // later WriteStatusFile.
  ASSERT_TRUE(OpenStatusFile(path.c_str()));
  struct stat first{};
  ASSERT_EQ(stat(path.c_str(), &first), 0);
  // The mask 07777 keeps the set-id and sticky bits in the comparison, so the mode must be 0644
  // with none of them set.
  EXPECT_EQ(first.st_mode & 07777, 0644u);
  struct stat dirStat{};
  ASSERT_EQ(stat(dir.File("run").c_str(), &dirStat), 0);
  EXPECT_EQ(dirStat.st_mode & 07777, 0755u);
  EXPECT_EQ(ParseStatus(ReadBytes(path))["phase"], "starting");

  // A temporary file left by a daemon that ended mid-write, and a link
  // planted there: removed, never followed.
  const std::string victim = dir.File("victim");
  // The content tells afterwards whether the write went through the link.
  WriteBytes(victim, "keep");
  ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  UpsStateForTest().LineStatus = kLinePowerFailure;
  WriteStatusFile(DaemonPhase::Running);
  struct stat second{};
  ASSERT_EQ(stat(path.c_str(), &second), 0);
  // The old file still holds its inode while the new one is being written, so the number cannot be
  // reused and the two must differ.
  EXPECT_NE(first.st_ino, second.st_ino);  // a new file took its name
  auto v = ParseStatus(ReadBytes(path));
  EXPECT_EQ(v["phase"], "running");
  EXPECT_EQ(v["line"], "4");
  EXPECT_EQ(ReadBytes(victim), "keep");
  // access follows links, so it would succeed on a link left pointing to the victim as well as on
  // a left-over file; its failure rules out both.
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
}

TEST_F(CoreStatusFile, NoneOrADirectoryOthersCanWriteGivesNoFile) {
  EXPECT_FALSE(OpenStatusFile(""));
  WriteStatusFile(DaemonPhase::Running);  // nothing kept: does nothing
  EXPECT_STREQ(StatusFilePath(), "");

  CoreTempDir dir;
  const std::string open = dir.File("open");
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  // The umask cuts the mode given to mkdir, so chmod sets the write bits for group and others for
  // certain.
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  EXPECT_FALSE(OpenStatusFile((open + "/status").c_str()));
  EXPECT_NE(access((open + "/status").c_str(), F_OK), 0);

  const std::string link = dir.File("link");
  ASSERT_EQ(symlink(dir.path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(OpenStatusFile((link + "/status").c_str()));  // not followed
}

}  // namespace
