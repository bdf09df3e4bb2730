/*
 * Checks the compiler that turns "NUMBER: text" lines into the fixed-size alert records, and the
 * printer that turns records back into such lines. The main check is a round trip: compile or fill
 * First, print it, compile the print into Second and compare. Both tables are shared by the tests
 * and keep their bytes between them, so a test fills or compiles a table before reading it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "monitor/alert_source.h"

namespace {

AlertRecords First, Second;

// Reads up to the first NUL, so the record must have one; the unterminated record 161 below is
// read only from Second, after the round trip.
std::string Text(const AlertRecords& t, int n) { return reinterpret_cast<const char*>(t[n]); }

TEST(MonitorAlertSource, ShippedFileCoversSelectedNumbersAndRoundTrips) {
  std::ifstream in(std::string(ZEL_SOURCE_DIR) + "/dist/alert.txt", std::ios::binary);
  ASSERT_TRUE(in);
  std::stringstream source;
  source << in.rdbuf();
  AlertSourceError error;
  ASSERT_TRUE(CompileAlertSource(source.str(), First, error))
      << error.line << ": " << error.message;

  for (int n = 0; n < kAlertRecords; ++n) {
    const bool selected = n <= 2 || (n >= 10 && n <= 13) || (n >= 18 && n <= 27) ||
                          (n >= 30 && n <= 35) || (n >= 38 && n <= 57) || (n >= 60 && n <= 71);
    EXPECT_EQ(!Text(First, n).empty(), selected) << n;
  }
  EXPECT_NE(Text(First, 0).find("$MINUTES"), std::string::npos);

  ASSERT_TRUE(CompileAlertSource(FormatAlertRecords(First, kAlertRecords), Second, error));
  // Compares whole tables, so the bytes behind each text and the unused records must agree too,
  // not just the visible texts.
  EXPECT_EQ(std::memcmp(First, Second, sizeof First), 0);
}

// Bytes a text editor line cannot hold as they are survive print and compile.
TEST(MonitorAlertSource, AwkwardBytesRoundTrip) {
  std::memset(First, 0, sizeof First);
  const char* texts[] = {" leading and trailing ", "cr\r lf\n tab\t back\\slash",
                         "\x01 ctrl \x7f del", "caf\xC3\xA9 # not a comment", "#hash first"};
  // Fills records 0, 7, 14, 21 and 28 without copying a NUL; the memset above supplies it.
  for (int i = 0; i < 5; ++i) std::memcpy(First[i * 7], texts[i], std::strlen(texts[i]));
  std::memset(First[161], 'z', kAlertRecordSize);  // no NUL: the daemon sees 147 characters
  const std::string printed = FormatAlertRecords(First, kAlertRecords);
  AlertSourceError error;
  ASSERT_TRUE(CompileAlertSource(printed, Second, error)) << printed;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Text(Second, i * 7), texts[i]);
  EXPECT_EQ(Text(Second, 161), std::string(147, 'z'));
  // Five texts and record 161 make six lines: empty records print nothing, and the line feed
  // inside the second text is printed as an escape.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 6);
}

TEST(MonitorAlertSource, CommentsBlanksAndLineEnds) {
  const std::string source =
      "# heading\r\n"
      "\r\n"
      "   \t\n"
      "  7 :  text with  inner  blanks  \r\n"
      "8:\n"
      "161: " + std::string(147, 'x') + "\n"
      "0:last line without end";
  AlertSourceError error;
  ASSERT_TRUE(CompileAlertSource(source, First, error)) << error.line << ": " << error.message;
  EXPECT_EQ(Text(First, 7), "text with  inner  blanks");
  EXPECT_EQ(Text(First, 8), "");
  EXPECT_EQ(Text(First, 161), std::string(147, 'x'));
  EXPECT_EQ(Text(First, 0), "last line without end");
  // The trimmed text has 24 characters, so bytes 0 to 23 are set and the rest of the record must
  // be zero, whatever it held before.
  for (int i = 0; i < kAlertRecordSize; ++i) ASSERT_EQ(First[7][i] == 0, i >= 24) << i;
}

TEST(MonitorAlertSource, RejectsWithLineNumber) {
  struct Case {
    std::string source;
    int line;
    const char* says;
  };
  // Comment and blank lines count towards the reported line number. Length is measured after
  // escapes are decoded: 146 characters plus \n and \t make 148, one more than a record can hold,
  // though the source spells them with 150.
  const Case cases[] = {
      {"# c\n1: a\n162: b\n", 3, "outside 0..161"},
      {"99999999999999999999: b\n", 1, "outside 0..161"},
      {"1: a\n\n1: b\n", 3, "already given on line 1"},
      {"5: " + std::string(148, 'x') + "\n", 1, "148 characters"},
      {"5: " + std::string(146, 'x') + "\\n\\t\n", 1, "148 characters"},
      {"hello\n", 1, "NUMBER: text"},
      {"-1: a\n", 1, "NUMBER: text"},
      {": a\n", 1, "NUMBER: text"},
      {"4 a\n", 1, "NUMBER: text"},
      {"4: bad \\q escape\n", 1, "unknown escape"},
      {"4: \\x4\n", 1, "two hexadecimal digits"},
      {"4: nul \\x00 inside\n", 1, "\\x00"},
      {"4: ends with \\\n", 1, "backslash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    AlertSourceError error;
    EXPECT_FALSE(CompileAlertSource(c.source, First, error));
    EXPECT_EQ(error.line, c.line);
    EXPECT_NE(error.message.find(c.says), std::string::npos) << error.message;
  }
}

}  // namespace
