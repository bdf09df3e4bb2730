// NUT's reply lines and lists, and the client against a local listener.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nut/client.h"
#include "nut/reply.h"

namespace {

struct SplitCase {
  std::string line;
  NutLineError error;
  std::vector<std::string> words;
};

TEST(NutReply, SplitsByNutQuotingRules) {
  const SplitCase cases[] = {
      {"VAR ups1 ups.status \"OL CHRG\"", NutLineError::None, {"VAR", "ups1", "ups.status", "OL CHRG"}},
      {"  BEGIN\tLIST  UPS ", NutLineError::None, {"BEGIN", "LIST", "UPS"}},
      {R"(VAR u d "say \"hi\" \\ there")", NutLineError::None, {"VAR", "u", "d", R"(say "hi" \ there)"}},
      {R"(a\ b "")", NutLineError::None, {"a b", ""}},
      {R"(x"y z"w)", NutLineError::None, {"xy zw"}},
      {"", NutLineError::Empty, {}},
      {"   ", NutLineError::Empty, {}},
      {"VAR u x \"open", NutLineError::OpenQuote, {}},
      {"VAR u x end\\", NutLineError::LoneEscape, {}},
      {"a b c d e f g h i", NutLineError::TooManyWords, {}},
      {"VAR u x \"a\x01b\"", NutLineError::ControlByte, {}},
      {std::string("VAR u x \"a\0b\"", 12), NutLineError::ControlByte, {}},
      {"x " + std::string(600, 'v'), NutLineError::WordTooLong, {}},
      // Words are scanned eight bytes at a time: a stop byte at each place
      // of an eight, and words that just fit their store or do not.
      {"abcdefg\"h i\"jklmnopq r", NutLineError::None, {"abcdefgh ijklmnopq", "r"}},
      {"abcdefghijklmno\tp", NutLineError::None, {"abcdefghijklmno", "p"}},
      {"abcdefgh\x7f", NutLineError::ControlByte, {}},
      {"abcdefghi\\", NutLineError::LoneEscape, {}},
      {std::string(511, 'w') + " \xe9\xe8", NutLineError::None, {std::string(511, 'w'), "\xe9\xe8"}},
      {std::string(512, 'w'), NutLineError::WordTooLong, {}},
      {"\"" + std::string(511, 'w') + "\"\\q", NutLineError::WordTooLong, {}},
  };
  for (const SplitCase& c : cases) {
    NutWords w;
    EXPECT_EQ(SplitNutLine(c.line, &w), c.error) << c.line;
    if (c.error != NutLineError::None) continue;
    ASSERT_EQ(w.count, static_cast<int>(c.words.size())) << c.line;
    for (int i = 0; i < w.count; ++i) EXPECT_EQ(NutWord(w, i), c.words[i]) << c.line;
    EXPECT_EQ(NutWord(w, w.count), "");
  }
}

struct ListCase {
  const char* what;
  NutListKind kind;
  std::vector<std::string> lines;
  NutListStep last;     // the step of the last line
  int items;
  NutError error;
  NutListFault fault;
  bool found;
};

TEST(NutReply, ReadsListsAndRefusesWhatBreaksThem) {
  const std::string many = [] {
    return std::string("VAR u v.x \"1\"");
  }();
  std::vector<std::string> tooMany{"BEGIN LIST VAR u"};
  for (int i = 0; i <= kNutMaxVariables; ++i) tooMany.push_back(many);
  const ListCase cases[] = {
      {"ups list", NutListKind::Ups, {"BEGIN LIST UPS", "UPS other \"x\"", "UPS u \"Unavailable\"", "END LIST UPS"},
       NutListStep::Done, 2, NutError::None, NutListFault::None, true},
      {"ups not listed", NutListKind::Ups, {"BEGIN LIST UPS", "UPS other \"x\"", "END LIST UPS"},
       NutListStep::Done, 1, NutError::None, NutListFault::None, false},
      {"vars", NutListKind::Var,
       {"BEGIN LIST VAR u", "VAR u ups.status \"OB LB\"", "VAR u battery.charge \"12\"", "END LIST VAR u"},
       NutListStep::Done, 2, NutError::None, NutListFault::None, false},
      {"empty var list", NutListKind::Var, {"BEGIN LIST VAR u", "END LIST VAR u"}, NutListStep::Done, 0,
       NutError::None, NutListFault::None, false},
      {"stale", NutListKind::Var, {"ERR DATA-STALE"}, NutListStep::Error, 0, NutError::DataStale,
       NutListFault::None, false},
      {"driver gone", NutListKind::Var, {"ERR DRIVER-NOT-CONNECTED"}, NutListStep::Error, 0,
       NutError::DriverNotConnected, NutListFault::None, false},
      {"unknown ups", NutListKind::Var, {"ERR UNKNOWN-UPS"}, NutListStep::Error, 0, NutError::UnknownUps,
       NutListFault::None, false},
      {"denied", NutListKind::Ups, {"ERR ACCESS-DENIED"}, NutListStep::Error, 0, NutError::AccessDenied,
       NutListFault::None, false},
      {"other error with extra", NutListKind::Var, {"ERR SOMETHING-NEW extra words"}, NutListStep::Error, 0,
       NutError::Other, NutListFault::None, false},
      {"error inside the list", NutListKind::Var, {"BEGIN LIST VAR u", "ERR DATA-STALE"}, NutListStep::Error,
       0, NutError::DataStale, NutListFault::None, false},
      {"no begin", NutListKind::Var, {"VAR u ups.status \"OL\""}, NutListStep::Bad, 0, NutError::None,
       NutListFault::NotBegun, false},
      {"begin of another ups", NutListKind::Var, {"BEGIN LIST VAR v"}, NutListStep::Bad, 0, NutError::None,
       NutListFault::NotBegun, false},
      {"end of another list", NutListKind::Var, {"BEGIN LIST VAR u", "END LIST UPS"}, NutListStep::Bad, 0,
       NutError::None, NutListFault::WrongList, false},
      {"var of another ups", NutListKind::Var, {"BEGIN LIST VAR u", "VAR v ups.status \"OL\""},
       NutListStep::Bad, 0, NutError::None, NutListFault::WrongItem, false},
      {"var without value", NutListKind::Var, {"BEGIN LIST VAR u", "VAR u ups.status"}, NutListStep::Bad,
       0, NutError::None, NutListFault::WrongItem, false},
      {"garbage line", NutListKind::Var, {"BEGIN LIST VAR u", "VAR u x \"unclosed"}, NutListStep::Bad, 0,
       NutError::None, NutListFault::Line, false},
      {"long name", NutListKind::Var, {"BEGIN LIST VAR u", "VAR u " + std::string(64, 'n') + " 1"},
       NutListStep::Bad, 0, NutError::None, NutListFault::NameTooLong, false},
      {"long value", NutListKind::Var, {"BEGIN LIST VAR u", "VAR u n \"" + std::string(256, 'v') + "\""},
       NutListStep::Bad, 0, NutError::None, NutListFault::ValueTooLong, false},
      {"too many", NutListKind::Var, tooMany, NutListStep::Bad, kNutMaxVariables, NutError::None,
       NutListFault::TooMany, false},
  };
  static NutVariableList list;
  static NutWords words;
  // Each line fed as it comes, and split first (one split for several readers).
  for (const bool split : {false, true}) {
    for (const ListCase& c : cases) {
      NutListReader r;
      StartNutList(&r, c.kind, "u", c.kind == NutListKind::Var ? &list : nullptr);
      NutListStep step = NutListStep::More;
      for (std::size_t i = 0; i < c.lines.size(); ++i) {
        step = split ? FeedNutListWords(&r, SplitNutLine(c.lines[i], &words), words)
                     : FeedNutList(&r, c.lines[i]);
        if (i + 1 < c.lines.size()) {
          ASSERT_EQ(step, NutListStep::More) << c.what << " line " << i;
        }
      }
      EXPECT_EQ(step, c.last) << c.what;
      EXPECT_EQ(r.items, c.items) << c.what;
      EXPECT_EQ(r.error, c.error) << c.what;
      EXPECT_EQ(r.bad, c.fault) << c.what;
      EXPECT_EQ(r.found, c.found) << c.what;
    }
  }
  NutListReader r;
  StartNutList(&r, NutListKind::Var, "u", &list);
  for (const char* line : {"BEGIN LIST VAR u", "VAR u ups.status \"OL\"", "VAR u ups.load \"23\"",
                           "END LIST VAR u"})
    FeedNutList(&r, line);
  EXPECT_STREQ(FindNutVariable(list, "ups.load"), "23");
  EXPECT_STREQ(FindNutVariable(list, "ups.status"), "OL");
  EXPECT_EQ(FindNutVariable(list, "ups.mfr"), nullptr);
}

TEST(NutReply, AFilterKeepsWhatTheOwnerReadsOfALongList) {
  static NutVariableList list;
  NutListReader r;
  StartNutList(&r, NutListKind::Var, "u", &list,
               [](std::string_view name) { return name.substr(0, 4) == "ups."; });
  ASSERT_EQ(FeedNutList(&r, "BEGIN LIST VAR u"), NutListStep::More);
  for (int i = 0; i < 1000; ++i)  // an ePDU's outlets, dropped
    ASSERT_EQ(FeedNutList(&r, "VAR u outlet." + std::to_string(i) + ".status \"on\""),
              NutListStep::More);
  ASSERT_EQ(FeedNutList(&r, "VAR u ups.status \"OL\""), NutListStep::More);
  ASSERT_EQ(FeedNutList(&r, "END LIST VAR u"), NutListStep::Done);
  EXPECT_EQ(list.count, 1);
  EXPECT_STREQ(FindNutVariable(list, "ups.status"), "OL");
  // The lines are bounded whether kept or not.
  StartNutList(&r, NutListKind::Var, "u", &list, [](std::string_view) { return false; });
  FeedNutList(&r, "BEGIN LIST VAR u");
  NutListStep step = NutListStep::More;
  for (int i = 0; i <= kNutMaxListLines && step == NutListStep::More; ++i)
    step = FeedNutList(&r, "VAR u x \"1\"");
  EXPECT_EQ(step, NutListStep::Bad);
  EXPECT_EQ(r.bad, NutListFault::TooMany);
}

TEST(NutReply, RequestLines) {
  char out[32];
  ASSERT_EQ(FormatNutListRequest(NutListKind::Ups, "u", out, sizeof out), 9u);
  EXPECT_EQ(std::string(out, 9), "LIST UPS\n");
  ASSERT_EQ(FormatNutListRequest(NutListKind::Var, "ups1", out, sizeof out), 14u);
  EXPECT_EQ(std::string(out, 14), "LIST VAR ups1\n");
  EXPECT_EQ(FormatNutListRequest(NutListKind::Var, "ups1", out, 5), 0u);
}

// The client against a listener on 127.0.0.1 that this test drives by hand.
struct Events {
  int connected = 0;
  int lists = 0;
  std::vector<NutProblem> problems;
  std::vector<NutError> errors;
  std::string status;
};
Events* Seen = nullptr;

class NutClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Seen = &events;
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    char reason[128];
    ASSERT_TRUE(ResolveNutEndpoint("127.0.0.1", port, &endpoint, reason, sizeof reason));
    const NutClientSink sink{
        [] { ++Seen->connected; },
        [](const NutVariableList& l) {
          ++Seen->lists;
          const char* s = FindNutVariable(l, "ups.status");
          Seen->status = s != nullptr ? s : "";
        },
        [](NutProblem p, NutError e, int) {
          Seen->problems.push_back(p);
          Seen->errors.push_back(e);
        }};
    StartNutClient(&client, endpoint, "u", 1000000, 3000000, sink);
  }
  void TearDown() override {
    StopNutClient(&client);
    if (peer >= 0) close(peer);
    close(listener);
    Seen = nullptr;
  }
  // One service pass at `now` with what poll says of the descriptor.
  void Pass(int64_t now) {
    short revents = 0;
    const int fd = NutClientDescriptor(client);
    if (fd >= 0) {
      pollfd p{fd, NutClientEvents(client), 0};
      if (poll(&p, 1, 200) > 0) revents = p.revents;
    }
    ServiceNutClient(&client, now, revents);
  }
  void Accept() {
    peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
  }
  std::string Take() {
    char b[512];
    pollfd p{peer, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return "";
    const ssize_t n = recv(peer, b, sizeof b, 0);
    return n > 0 ? std::string(b, static_cast<std::size_t>(n)) : "";
  }
  void Say(const std::string& text) { ASSERT_EQ(send(peer, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }
  // Connected, the UPS listed, the first LIST VAR asked.
  void Open(int64_t now) {
    Pass(now);
    Accept();
    Pass(now);
    ASSERT_EQ(Take(), "LIST UPS\n");
    Say("BEGIN LIST UPS\nUPS u \"test\"\nEND LIST UPS\n");
    Pass(now);
    ASSERT_EQ(events.connected, 1);
    ASSERT_EQ(Take(), "LIST VAR u\n");
  }

  Events events;
  int listener = -1;
  int peer = -1;
  uint16_t port = 0;
  NutEndpoint endpoint;
  NutClient client;
};

TEST_F(NutClientTest, PollsOncePerPollAndTakesTheLists) {
  Open(0);
  Say("BEGIN LIST VAR u\nVAR u ups.status \"OB\"\n");
  Pass(100000);
  EXPECT_EQ(events.lists, 0);  // not whole yet
  Say("END LIST VAR u\n");
  Pass(200000);
  EXPECT_EQ(events.lists, 1);
  EXPECT_EQ(events.status, "OB");
  Pass(900000);  // the next poll is one poll after the last request
  EXPECT_EQ(NutClientEvents(client), POLLIN);
  EXPECT_EQ(ServiceNutClient(&client, 900000, 0), 100000);
  Pass(1000000);
  EXPECT_EQ(Take(), "LIST VAR u\n");
  Say("ERR DATA-STALE\n");  // the connection stays
  Pass(1100000);
  ASSERT_EQ(events.problems.size(), 1u);
  EXPECT_EQ(events.problems[0], NutProblem::ServerError);
  EXPECT_EQ(events.errors[0], NutError::DataStale);
  EXPECT_GE(NutClientDescriptor(client), 0);
  Pass(2000000);
  EXPECT_EQ(Take(), "LIST VAR u\n");
}

TEST_F(NutClientTest, FaultsCloseAndRetryWithBackOff) {
  struct Fault {
    std::string reply;
    NutProblem problem;
  };
  const Fault faults[] = {
      {"hello there\n", NutProblem::Garbage},
      {"BEGIN LIST VAR u\nVAR u " + std::string(kNutLineMax, 'x'), NutProblem::Overlong},
      {"BEGIN LIST VAR u\nVAR u ups.status \"OL\"\n", NutProblem::Dropped},  // cut, then closed
  };
  int64_t now = 0;
  for (const Fault& f : faults) {
    events = Events{};
    Open(now);
    Say(f.reply);
    if (f.problem == NutProblem::Dropped) {
      close(peer);
      peer = -1;
    }
    Pass(now + 1000);
    ASSERT_EQ(events.problems.size(), 1u) << f.reply.substr(0, 20);
    EXPECT_EQ(events.problems[0], f.problem);
    EXPECT_EQ(NutClientDescriptor(client), -1);
    EXPECT_EQ(events.lists, 0);
    if (peer >= 0) close(peer);
    peer = -1;
    now = client.due;  // the retry
  }
  EXPECT_EQ(client.retryMicros, 8 * kNutFirstRetryMicros);  // doubled at each failure
}

TEST_F(NutClientTest, SilentServerAndMissingUps) {
  Open(0);
  Pass(2999999);
  EXPECT_TRUE(events.problems.empty());
  Pass(3000000);
  ASSERT_EQ(events.problems.size(), 1u);
  EXPECT_EQ(events.problems[0], NutProblem::Silent);
  close(peer);
  peer = -1;
  events = Events{};
  Pass(client.due);
  Accept();
  Pass(client.due);
  EXPECT_EQ(Take(), "LIST UPS\n");
  Say("BEGIN LIST UPS\nUPS other \"x\"\nEND LIST UPS\n");
  Pass(client.due);
  ASSERT_EQ(events.problems.size(), 1u);
  EXPECT_EQ(events.problems[0], NutProblem::NoSuchUps);
}

TEST_F(NutClientTest, RefusedConnection) {
  close(listener);
  listener = socket(AF_INET, SOCK_STREAM, 0);  // nothing listens on the port now
  Pass(0);
  Pass(1000);
  ASSERT_FALSE(events.problems.empty());
  EXPECT_EQ(events.problems[0], NutProblem::Refused);
  EXPECT_EQ(NutClientDescriptor(client), -1);
  EXPECT_EQ(client.due, 1000 + kNutFirstRetryMicros);
}

}  // namespace
