#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/rate_limit.h"
#include "platform/settings.h"
#include "platform_temp_dir.h"

namespace {

// The repeat limit, driven by a fake clock: each row is one occurrence (or
// an end) at a time, with the verdict and counts it must give.
enum class Step { Occur, End, Idle };
struct RepeatRow {
  const char* what;
  Step step;
  int64_t at;
  RepeatVerdict verdict;  // Occur only
  uint32_t count;         // Occur: occurrences since the last line; End/Idle: 1 when an end line is due
};

TEST(PlatformRateLimit, FirstThenOneSummaryAMinuteThenTheEnd) {
  const RepeatRow rows[] = {
      {"first occurrence is written", Step::Occur, 1000, RepeatVerdict::First, 1},
      {"every tick after it is quiet", Step::Occur, 1000, RepeatVerdict::Quiet, 1},
      {"still inside the minute", Step::Occur, 1059, RepeatVerdict::Quiet, 2},
      {"a minute after the first line: one summary", Step::Occur, 1060, RepeatVerdict::Summary, 3},
      {"the summary restarts the count", Step::Occur, 1061, RepeatVerdict::Quiet, 1},
      {"the next summary only a minute after the last", Step::Occur, 1119, RepeatVerdict::Quiet, 2},
      {"second summary", Step::Occur, 1120, RepeatVerdict::Summary, 3},
      {"the condition ends: its end is written", Step::End, 1130, RepeatVerdict::Quiet, 1},
      {"a second end writes nothing", Step::End, 1131, RepeatVerdict::Quiet, 0},
      {"it comes back: a first line again", Step::Occur, 1132, RepeatVerdict::First, 1},
      {"idle for less than a minute: not over", Step::Idle, 1191, RepeatVerdict::Quiet, 0},
      {"idle for a minute: over", Step::Idle, 1192, RepeatVerdict::Quiet, 1},
      {"after the idle end, a first line again", Step::Occur, 1193, RepeatVerdict::First, 1},
  };
  RepeatLimit limit;
  for (const RepeatRow& row : rows) {
    SCOPED_TRACE(row.what);
    switch (row.step) {
      case Step::Occur: {
        const RepeatNote note = NoteRepeat(limit, row.at);
        EXPECT_EQ(note.verdict, row.verdict);
        EXPECT_EQ(note.count, row.count);
        break;
      }
      case Step::End: EXPECT_EQ(EndRepeat(limit), row.count == 1); break;
      case Step::Idle: EXPECT_EQ(RepeatIdle(limit, row.at), row.count == 1); break;
    }
  }
}

TEST(PlatformRateLimit, CountsAndDurationOfARun) {
  RepeatLimit limit;
  for (int64_t t = 0; t <= 300; t += 1) NoteRepeat(limit, 5000 + t);  // one a second for 5 min
  RepeatNote last{};
  ASSERT_TRUE(EndRepeat(limit, &last));
  EXPECT_EQ(last.total, 301u);
  EXPECT_EQ(last.lasting, 300);
  EXPECT_FALSE(limit.active);
}

TEST(PlatformRateLimit, AFloodWritesAtMostOneLineAMinute) {
  RepeatLimit limit;
  int lines = 0;
  // 25 000 occurrences a second for ten minutes.
  for (int64_t second = 0; second < 600; ++second)
    for (int i = 0; i < 25000; ++i)
      if (NoteRepeat(limit, second).verdict != RepeatVerdict::Quiet) ++lines;
  EXPECT_EQ(lines, 10);
}

std::vector<std::pair<int, std::string>> Lines;
void Capture(int priority, const char* line) { Lines.emplace_back(priority, line); }

class PlatformEventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    Lines.clear();
    EventLogSink = Capture;
    SetEventLogLevel(LOG_INFO);
  }
  void TearDown() override {
    EventLogSink = nullptr;
    SetEventLogLevel(LOG_INFO);
  }
};

TEST_F(PlatformEventLog, MasksSecretsWhereverTheyStandAndFollowsTheirStore) {
  static char password[32] = "s3cret-word";
  static char community[32] = "";
  AddLogSecret(password);
  AddLogSecret(community);
  LogEvent(LOG_WARNING, "open with %s failed (%s)", password, "x");
  std::snprintf(community, sizeof community, "%s", "wr1te");  // set after it was registered
  LogEvent(LOG_INFO, "community=%s;again:%s%s", community, community, password);
  std::snprintf(community, sizeof community, "%s", "ab");  // too short to mask
  LogEvent(LOG_INFO, "about %s", community);
  ASSERT_EQ(Lines.size(), 3u);
  EXPECT_EQ(Lines[0], (std::pair<int, std::string>{LOG_WARNING, "open with **** failed (x)"}));
  EXPECT_EQ(Lines[1].second, "community=****;again:********");
  EXPECT_EQ(Lines[2].second, "about ab");
  password[0] = community[0] = '\0';
}

TEST_F(PlatformEventLog, ControlCharactersBecomeBlanksAndTheLevelFilters) {
  LogEvent(LOG_NOTICE, "text with\r\nline ends\tand\x1b escapes");
  SetEventLogLevel(LOG_WARNING);
  LogEvent(LOG_NOTICE, "not written");
  LogEvent(LOG_ERR, "written");
  ASSERT_EQ(Lines.size(), 2u);
  EXPECT_EQ(Lines[0].second, "text with  line ends and  escapes");
  EXPECT_EQ(Lines[1].second, "written");
}

TEST_F(PlatformEventLog, NothingIsWrittenBeforeTheLogIsOpened) {
  EventLogSink = nullptr;  // unit tests never open the real log
  LogEvent(LOG_ERR, "goes nowhere");
  EXPECT_TRUE(Lines.empty());
}

TEST(PlatformEventLogLevel, NamesAndTheSettingsKey) {
  struct Row {
    const char* name;
    bool known;
    int priority;
  };
  const Row rows[] = {{"emerg", true, LOG_EMERG}, {"warning", true, LOG_WARNING},
                      {"warn", true, LOG_WARNING}, {"info", true, LOG_INFO},
                      {"debug", true, LOG_DEBUG}, {"error", true, LOG_ERR},
                      {"INFO", false, 0},         {"", false, 0},
                      {"7", false, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int priority = -1;
    EXPECT_EQ(ParseLogLevel(row.name, &priority), row.known);
    if (row.known) {
      EXPECT_EQ(priority, row.priority);
    }
  }

  CoreTempDir dir;
  WriteBytes(dir.File("a.conf"), "log_level = warning\nevent_command = /opt/ups/zelevent.sh\n");
  WriteBytes(dir.File("b.conf"), "log_level = loud\nevent_command = zelevent.sh\n");
  Settings s{};
  ASSERT_TRUE(LoadSettings(dir.File("a.conf").c_str(), &s));
  EXPECT_EQ(s.log_level, LOG_WARNING);
  EXPECT_STREQ(s.event_command, "/opt/ups/zelevent.sh");
  ASSERT_TRUE(LoadSettings(dir.File("b.conf").c_str(), &s));
  EXPECT_EQ(s.log_level, LOG_INFO);   // unknown level: the default
  EXPECT_STREQ(s.event_command, "");  // a relative path is not taken
}

}  // namespace
