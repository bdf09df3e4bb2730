#include <gtest/gtest.h>

#include <string>

#include "platform/settings.h"
#include "platform_temp_dir.h"

using namespace std::string_literals;

namespace {

struct SettingsCase {
  const char* what;
  std::string content;
  const char* community;
  int indexKey, maskKey;
};

class CoreSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(CoreSettings, ParsesValuesAndKeepsDefaultsForBadOnes) {
  const SettingsCase& c = GetParam();
  CoreTempDir dir;
  WriteBytes(dir.File("zelagent.conf"), c.content);
  Settings s{};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(LoadSettings(dir.File("zelagent.conf").c_str(), &s));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(s.loaded);
  EXPECT_STREQ(s.fallback_community, c.community);
  EXPECT_EQ(s.credential_index_key, c.indexKey);
  EXPECT_EQ(s.credential_mask_key, c.maskKey);
}

const std::string k51(51, 'c');

INSTANTIATE_TEST_SUITE_P(
    CoreCases, CoreSettings,
    ::testing::Values(
        SettingsCase{"plain", "fallback_community = tarvel\ncredential_index_key = 0x5C\n"
                              "credential_mask_key = 0xA3\n", "tarvel", 0x5C, 0xA3},
        SettingsCase{"blanks comments decimal",
                     "# comment\n\n   fallback_community=pub lic  \n\t# x = 1\n"
                     "credential_index_key=92\r\ncredential_mask_key = 0xa3", "pub lic", 92, 0xA3},
        SettingsCase{"hash inside a value", "fallback_community = a#b\n", "a#b", 0, 0},
        SettingsCase{"longest community", "fallback_community = " + k51 + "\n", k51.c_str(), 0, 0},
        SettingsCase{"community too long", "fallback_community = " + k51 + "x\n", "", 0, 0},
        SettingsCase{"bad numbers",
                     "credential_index_key = 256\ncredential_mask_key = 12abc\n", "", 0, 0},
        SettingsCase{"more bad numbers",
                     "credential_index_key = -1\ncredential_mask_key = 0x\n", "", 0, 0},
        SettingsCase{"bad value keeps the other keys",
                     "credential_index_key = 0x100\ncredential_mask_key = 255\n"
                     "fallback_community = ok\n", "ok", 0, 255},
        SettingsCase{"unknown keys and lines without =",
                     "service_port = 3069\njust words\n=\ncredential_mask_key = 7\n", "", 0, 7},
        SettingsCase{"line with a zero byte skipped alone",
                     "fallback_community = ab \0cd\ncredential_index_key = 3\n"s, "",
                     3, 0},
        SettingsCase{"overlong line skipped whole",
                     "fallback_community = " + std::string(2000, 'z') +
                         "\ncredential_index_key = 1\n", "", 1, 0}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) {
      std::string name = info.param.what;
      for (char& ch : name)
        if (ch == ' ' || ch == '=') ch = '_';
      return name;
    });

TEST(CoreSettingsFile, MissingFileGivesDefaults) {
  CoreTempDir dir;
  Settings s{};
  s.credential_index_key = 9;
  EXPECT_FALSE(LoadSettings(dir.File("none.conf").c_str(), &s));
  EXPECT_FALSE(s.loaded);
  EXPECT_STREQ(s.fallback_community, "");
  EXPECT_EQ(s.credential_index_key, 0);
  EXPECT_EQ(s.credential_mask_key, 0);
  EXPECT_FALSE(LoadSettings(dir.path.c_str(), &s));  // a directory cannot be read as one
  EXPECT_EQ(s.credential_index_key, 0);
}

TEST(CoreSettingsFile, ShippedFileHoldsTheShippedValues) {
  Settings s{};
  ASSERT_TRUE(LoadSettings(ZEL_SOURCE_DIR "/dist/zelagent.conf", &s));
  EXPECT_STREQ(s.fallback_community, "tarvel");
  EXPECT_EQ(s.credential_index_key, 0x5C);
  EXPECT_EQ(s.credential_mask_key, 0xA3);
}

}  // namespace

namespace {

struct YesNoCase {
  const char* text;
  bool expected;  // on by default: a bad value leaves it on
};

TEST(CoreSettingsFile, StandardUpsMibSwitch) {
  const YesNoCase cases[] = {
      {"", true},          {"standard_ups_mib = no\n", false}, {"standard_ups_mib=off\n", false},
      {"standard_ups_mib = 0\n", false}, {"standard_ups_mib = yes\n", true},
      {"standard_ups_mib = No\n", true}, {"standard_ups_mib = nope\n", true},
      {"standard_ups_mib =\n", true},
  };
  for (const YesNoCase& c : cases) {
    CoreTempDir dir;
    WriteBytes(dir.File("zelagent.conf"), c.text);
    Settings s{};
    EXPECT_TRUE(LoadSettings(dir.File("zelagent.conf").c_str(), &s));
    EXPECT_EQ(s.standard_ups_mib, c.expected) << '"' << c.text << '"';
  }
}

TEST(CoreSettingsFile, StatusFilePathOrNone) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", "/run/zelagent/status"},
      {"status_file = none\n", ""},
      {"status_file = /var/run/ups/state\n", "/var/run/ups/state"},
      {"status_file = relative/status\n", "/run/zelagent/status"},  // never the working directory
      {"status_file = /run/zelagent/\n", "/run/zelagent/status"},    // a directory, not a file
      {"status_file =\n", "/run/zelagent/status"},
      {"status_file = /\n", "/run/zelagent/status"},
  };
  for (const auto& c : cases) {
    CoreTempDir dir;
    WriteBytes(dir.File("zelagent.conf"), c.text);
    Settings s{};
    EXPECT_TRUE(LoadSettings(dir.File("zelagent.conf").c_str(), &s));
    EXPECT_STREQ(s.status_file, c.expected) << '"' << c.text << '"';
  }
}

}  // namespace
