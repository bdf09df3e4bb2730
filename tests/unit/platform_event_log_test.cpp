#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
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

TEST(PlatformEventLogFormat, TheDatagramSyslogWrites) {
  const char* savedTz = std::getenv("TZ");
  const std::string saved = savedTz != nullptr ? savedTz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  char out[128];
  EXPECT_EQ(std::string(out, FormatSyslogDatagram(LOG_DAEMON | LOG_WARNING, 1767582245, 123,
                                                  "text", out, sizeof out)),
            "<28>Jan  5 03:04:05 zelagent[123]: text");
  EXPECT_EQ(std::string(out, FormatSyslogDatagram(LOG_DAEMON | LOG_INFO, 1797637328, 4194304,
                                                  "", out, sizeof out)),
            "<30>Dec 18 23:42:08 zelagent[4194304]: ");
  // Cut to the store, never past it.
  EXPECT_EQ(FormatSyslogDatagram(LOG_DAEMON | LOG_ERR, 1767582245, 1, "long text", out, 10), 9u);
  EXPECT_STREQ(out, "<27>Jan  ");
  if (savedTz != nullptr) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// A system log socket of the test's own, read only when the test says so.
class PlatformEventLogSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.File("log");
    SetEventLogSocketPath(path.c_str());
  }
  void TearDown() override {
    CloseEventLog();
    SetEventLogSocketPath("/dev/log");
    if (reader >= 0) close(reader);
  }
  void Bind() {
    reader = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(reader, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  // Every datagram waiting now.
  std::vector<std::string> Take() {
    std::vector<std::string> got;
    char buffer[2048];
    for (;;) {
      const ssize_t n = recv(reader, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) return got;
      got.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  }
  // Reads and flushes until the queue is empty and the count is sent (a
  // bounded while).
  std::vector<std::string> TakeAll() {
    std::vector<std::string> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      for (std::string& line : Take()) got.push_back(std::move(line));
      if (EventLogQueued() == 0 && EventLogDropped() == 0) break;
      FlushEventLog();
      usleep(10000);
    }
    for (std::string& line : Take()) got.push_back(std::move(line));
    return got;
  }
  static std::string Text(const std::string& datagram) {
    return datagram.substr(datagram.find("]: ") + 3);
  }
  CoreTempDir dir;
  std::string path;
  int reader = -1;
};

TEST_F(PlatformEventLogSocket, AReaderThatStopsNeverHoldsALineAndTheDropsAreCounted) {
  Bind();
  OpenEventLog();
  constexpr int kLines = 300;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) LogEvent(LOG_NOTICE, "line %d", i);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(EventLogQueued(), kEventLogQueue);
  const uint64_t dropped = EventLogDropped();
  EXPECT_GT(dropped, 0u);

  const std::vector<std::string> got = TakeAll();
  ASSERT_FALSE(got.empty());
  // In order, the dropped ones left out, then their count at warning.
  ASSERT_EQ(got.size() - 1 + dropped, static_cast<std::size_t>(kLines));
  int last = -1;
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    EXPECT_EQ(got[i].rfind("<29>", 0), 0u) << got[i];
    const int n = std::atoi(Text(got[i]).c_str() + 5);
    EXPECT_GT(n, last) << got[i];
    last = n;
  }
  EXPECT_EQ(got.back().rfind("<28>", 0), 0u) << got.back();
  EXPECT_EQ(Text(got.back()), std::to_string(dropped) +
                                  " log lines dropped: the system log did not take them in time");
  // Back to plain sends.
  LogEvent(LOG_ERR, "after");
  const std::vector<std::string> after = Take();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(Text(after[0]), "after");
}

TEST_F(PlatformEventLogSocket, LinesWaitForAReaderThatComesLater) {
  OpenEventLog();  // nobody at the path yet
  LogEvent(LOG_ERR, "first");
  LogEvent(LOG_ERR, "second");
  EXPECT_EQ(EventLogQueued(), 2u);
  Bind();
  const std::vector<std::string> got = TakeAll();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Text(got[0]), "first");
  EXPECT_EQ(Text(got[1]), "second");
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
