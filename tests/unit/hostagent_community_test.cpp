#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hostagent/community.h"
#include "hostagent_support.h"
#include "hostagent/hostagent_test_seam.h"

namespace {

struct CommunityCase {
  const char* name;
  // A string rather than a literal, because some texts are built with Pad.
  std::string file;
  const char* hostAddress;
  bool found;
  const char* community;  // expected AgentCommunity ("untouched" when nothing is stored)
  uint16_t kind;
};

// Brings lines to an exact length: '#' and 98 dashes make up the 99 characters that count. In
// WriteFieldCutAtThe99thCharacter, 15 characters and 80 blanks put WRITE at 96 to 100, so just
// "WRIT" is seen and the line does not qualify.
std::string Pad(char c, std::size_t n) { return std::string(n, c); }

const CommunityCase kCases[] = {
    {"AnyHost", "private 0.0.0.0 WRITE\n", "10.1.1.2", true, "private", 1},
    {"TabAfterCommunity", "private\t127.0.0.1 WRITE\n", "10.1.1.2", true, "private", 2},
    {"OwnAddressLowerCaseWrite", "private 10.1.1.2 write\n", "10.1.1.2", true, "private", 3},
    {"Comment", "#private 0.0.0.0 WRITE\n", "10.1.1.2", false, "untouched", 0},
    {"BlankBeforeHashIsNoComment", " #private 0.0.0.0 WRITE\n", "10.1.1.2", true, "", 1},
    {"OtherHostOnly", "private 10.1.1.9 WRITE\n", "10.1.1.2", false, "untouched", 0},
    {"LoopbackBySubstring", "private 127.0.0.10 WRITE\n", "10.1.1.2", true, "private", 2},
    {"MixedCaseWriteIsNotWrite", "private 0.0.0.0 Write\n", "10.1.1.2", false, "untouched", 0},
    {"ReadLineThenWriteLine", "observer 0.0.0.0 READ\nprivate 0.0.0.0 WRITE\n", "10.1.1.2", true, "private", 1},
    {"FirstOfTwoQualifying", "first 127.0.0.1 WRITE\nsecond 0.0.0.0 WRITE\n", "10.1.1.2", true, "first", 2},
    {"EmptyHostAddressMatchesAnyLine", "private 10.9.9.9 WRITE\n", "", true, "private", 3},
    {"EmptyHostAddressStillRanksAddresses", "private 127.0.0.1 WRITE\n", "", true, "private", 2},
    {"IpPrefix", "ip private 0.0.0.0 WRITE\n", "10.1.1.2", true, "private", 1},
    {"IpxPrefixLeavesEmptyCommunity", "ipx private 0.0.0.0 WRITE\n", "10.1.1.2", true, "", 1},
    // A line without blanks has no access field.
    {"NoBlankNoAccessField", "private,0.0.0.0,WRITE\n", "10.1.1.2", false, "untouched", 0},
    // Dropping "ip0" leaves no known address: the kind of the earlier line stays.
    {"KindUnchangedWhenPrefixTakesAddress", Pad('a', 60) + " 127.0.0.1 WRITE\nip0.0.0.0 x WRITE\n",
     "10.1.1.2", true, ".0.0.0", 2},
    // The access word is the access field, not a word anywhere in the line.
    {"ReadLineWithWriteInItsComment", "public 0.0.0.0 READ  # no write access here\n", "10.1.1.2", false,
     "untouched", 0},
    {"ReadLineWithWriteCommentThenWriteLine",
     "public 0.0.0.0 READ  # WRITE goes below\nprivate 127.0.0.1 WRITE\n", "10.1.1.2", true, "private", 2},
    {"WriteAsPartOfAWord", "private 0.0.0.0 WRITEABLE\nother 0.0.0.0 rewrite\n", "10.1.1.2", false,
     "untouched", 0},
    {"WriteAsTheCommunity", "WRITE 0.0.0.0 READ\n", "10.1.1.2", false, "untouched", 0},
    {"WriteAsTheAddress", "private WRITE 0.0.0.0\n", "10.1.1.2", false, "untouched", 0},
    {"AccessFieldAfterTabsAndBlanks", "private\t \t127.0.0.1 \t WRITE\n", "10.1.1.2", true, "private", 2},
    {"CommentAfterTheAccessField", "private 0.0.0.0 write # admin\n", "10.1.1.2", true, "private", 1},
    {"CarriageReturnLineEnd", "private 0.0.0.0 WRITE\r\n", "10.1.1.2", true, "private", 1},
    {"IpPrefixShiftsTheFields", "ip private 0.0.0.0 READ WRITE\n", "10.1.1.2", false, "untouched", 0},
    {"LastLineWithoutLineEnd", "private 0.0.0.0 WRITE", "10.1.1.2", true, "private", 1},
    // A physical line is one line, of which 99 characters count: the tail of a
    // long comment is never a line of its own.
    {"TailOfALongComment", "#" + Pad('-', 98) + " sneaky 127.0.0.1 WRITE\n", "10.1.1.2", false, "untouched", 0},
    {"TailOfALongReadLine", "observer 0.0.0.0 READ " + Pad('x', 77) + " sneaky 127.0.0.1 WRITE\n", "10.1.1.2",
     false, "untouched", 0},
    {"CommentOfExactly99Characters", "#" + Pad('-', 98) + "\ngood 0.0.0.0 WRITE\n", "10.1.1.2", true, "good",
     1},
    {"LineOfExactly99CharactersThenLineEnd", "private 0.0.0.0 WRITE " + Pad('x', 77) + "\n", "10.1.1.2", true,
     "private", 1},
    {"LongLineThenGoodLine", "#" + Pad('-', 300) + " sneaky 127.0.0.1 WRITE\ngood 0.0.0.0 WRITE\n", "10.1.1.2",
     true, "good", 1},
    {"WriteBeyondFirstPart", "private 0.0.0.0 " + Pad('x', 83) + "WRITE\n", "10.1.1.2", false, "untouched", 0},
    {"WriteFieldCutAtThe99thCharacter", "private 0.0.0.0" + Pad(' ', 80) + "WRITE\n", "10.1.1.2", false,
     "untouched", 0},
    {"CommunityOf51Fits", Pad('b', 51) + " 0.0.0.0 WRITE\n", "10.1.1.2", true, nullptr, 1},
    {"CommunityTooLongIsSkipped", Pad('a', 60) + " 0.0.0.0 WRITE\nshort 127.0.0.1 WRITE\n", "10.1.1.2", true,
     "short", 2},
    {"OnlyTooLongCommunity", Pad('a', 52) + " 0.0.0.0 WRITE\n", "10.1.1.2", false, "untouched", 1},
    {"EmptyFile", "", "10.1.1.2", false, "untouched", 0},
};

class AgentHelpersCommunity : public ::testing::TestWithParam<CommunityCase> {};

TEST_P(AgentHelpersCommunity, FindsTheFirstWriteCommunity) {
  const CommunityCase& c = GetParam();
  AgentHelpersTempDir dir;
  std::string path = dir.Write("snmpd.comm", c.file);
  // "untouched" has to survive when no line qualifies. The 9 below must not survive in any case,
  // since the search sets the kind itself, to 0 if no address matches.
  std::strcpy(AgentCommunityForTest(), "untouched");
  CommunityAddressKindForTest() = 9;

  EXPECT_EQ(FindWriteCommunityIn(path.c_str(), c.hostAddress), c.found);
  // nullptr marks the case whose community is a run of 51 letters and is therefore built here.
  std::string expected = c.community != nullptr ? c.community : std::string(51, 'b');
  EXPECT_EQ(std::string(AgentCommunity), expected);
  EXPECT_EQ(CommunityAddressKind, c.kind);
}

// The names hold only letters and digits, as gtest requires, so they are passed on unchanged.
INSTANTIATE_TEST_SUITE_P(AgentHelpers, AgentHelpersCommunity, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AgentHelpersCommunityFile, MissingFileFindsNothingAndClearsKind) {
  AgentHelpersTempDir dir;
  std::strcpy(AgentCommunityForTest(), "untouched");
  // A kind that an earlier search could have left; it has to become 0 even though there is no file
  // to read.
  CommunityAddressKindForTest() = 3;
  EXPECT_FALSE(FindWriteCommunityIn(dir.At("absent").c_str(), "10.1.1.2"));
  EXPECT_EQ(CommunityAddressKind, 0);
  EXPECT_STREQ(AgentCommunity, "untouched");
}

}  // namespace
