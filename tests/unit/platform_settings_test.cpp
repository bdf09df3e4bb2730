#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace

namespace {

void Collect(void* context, const char* text) {
  static_cast<std::vector<std::string>*>(context)->push_back(text);
}

// Each fault with its file and line, what is used instead, never a secret.
TEST(CoreSettingsFile, FaultsNamedWithFileAndLineSecretsNeverShown) {
  CoreTempDir dir;
  const std::string secret(60, 's');
  WriteBytes(dir.File("zelagent.conf"),
             "# comment\n"
             "fallback_community = " + secret + "\n"         // 2: too long, secret
             "credential_mask_key = 0x11\n"                  // 3
             "credential_mask_key = 0x1FF\n"                 // 4: earlier value stays
             "log_levl = debug\n"                            // 5: misspelt
             "zzz = 1\n"                                     // 6: unknown, no guess
             "= 4\n"                                         // 7
             "agentx_socket =\n"                             // 8
             "service_user = -root\n");                      // 9
  const std::string path = dir.File("zelagent.conf");
  std::vector<std::string> faults;
  std::size_t count = 0;
  Settings s{};
  ASSERT_TRUE(LoadSettings(path.c_str(), &s, Collect, &faults, &count));
  const std::vector<std::string> expected = {
      path + ":2: fallback_community: longer than 51 characters; using the default",
      path + ":4: credential_mask_key: not a number from 0 to 255 (decimal or 0x hexadecimal); "
             "using the value of line 3",
      path + ":5: unknown key \"log_levl\" (log_level?): line ignored",
      path + ":6: unknown key \"zzz\": line ignored",
      path + ":7: no key before \"=\": line ignored",
      path + ":8: agentx_socket = \"\": empty; using \"/var/agentx/master\" (the default)",
      path + ":9: service_user = \"-root\": not a user name (letters, digits, '_', '-', '.'; at "
             "most 32); using none (the default)",
  };
  EXPECT_EQ(faults, expected);
  EXPECT_EQ(count, expected.size());
  EXPECT_EQ(s.credential_mask_key, 0x11);
  for (const std::string& f : faults) EXPECT_EQ(f.find("sss"), std::string::npos) << f;
}

}  // namespace
