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

// Comment lines filling the file to `bytes`, so that what follows starts
// there: the file is read in blocks of 4096 bytes.
std::string FilledTo(std::size_t bytes) {
  std::string text;
  while (bytes - text.size() > 100) text += "#" + std::string(98, '-') + "\n";
  text += "#" + std::string(bytes - text.size() - 2, '-') + "\n";
  return text;
}
// A setting line padded with trailing blanks to `length` bytes.
std::string LineOf(std::size_t length, const std::string& setting) {
  return setting + std::string(length - setting.size(), ' ') + "\n";
}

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
                         "\ncredential_index_key = 1\n", "", 1, 0},
        SettingsCase{"line across a read block",
                     FilledTo(4090) + "fallback_community = across\n", "across", 0, 0},
        SettingsCase{"longest line across a read block",
                     FilledTo(4000) + LineOf(512, "credential_index_key = 7"), "", 7, 0},
        SettingsCase{"overlong line across a read block",
                     FilledTo(4000) + LineOf(513, "credential_index_key = 7") +
                         "credential_mask_key = 8\n", "", 0, 8},
        SettingsCase{"zero byte just after a read block",
                     FilledTo(4096 - 23) + "fallback_community = ab\0cd\ncredential_index_key = 3"s,
                     "", 3, 0},
        SettingsCase{"last line without its end across a read block",
                     FilledTo(4090) + "credential_mask_key = 9", "", 0, 9}),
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

namespace {

struct SourceCase {
  const char* text;
  const char* problem;  // a piece of the reason; nullptr: no problem
  UpsSource source;
  const char* ups;
  const char* host;
  uint16_t port;
  uint32_t poll;
  int32_t delay;
};

TEST(PlatformSettingsSource, UpsSourceKeysAndTheirReasons) {
  const SourceCase cases[] = {
      {"", nullptr, UpsSource::Service, "", "localhost", 3493, 2, kNutDelayFromUps},
      {"ups_source = service\n", nullptr, UpsSource::Service, "", "localhost", 3493, 2, -1},
      {"ups_source = NUT\nnut_ups = ups1\n", nullptr, UpsSource::Nut, "ups1", "localhost", 3493, 2, -1},
      {"ups_source = nut\nnut_ups = my-ups_2.a@10.0.0.5:3500\nnut_poll_seconds = 5\n"
       "nut_shutdown_delay = 3\n",
       nullptr, UpsSource::Nut, "my-ups_2.a", "10.0.0.5", 3500, 5, 3},
      {"nut_ups = u@upshost\n", nullptr, UpsSource::Service, "u", "upshost", 3493, 2, -1},
      {"nut_ups = u@[::1]:1\nnut_shutdown_delay = ups\n", nullptr, UpsSource::Service, "u", "::1",
       1, 2, -1},
      {"ups_source = nut\n", "needs nut_ups", UpsSource::Nut, "", "localhost", 3493, 2, -1},
      {"ups_source = snmp\n", ":1: ups_source: not service or nut", UpsSource::Service, "",
       "localhost", 3493, 2, -1},
      {"\nnut_ups = u@h:0\n", ":2: nut_ups: the port", UpsSource::Service, "", "localhost",
       3493, 2, -1},
      {"nut_ups = u@h:70000\n", "the port", UpsSource::Service, "", "localhost", 3493, 2, -1},
      {"nut_ups = u@h:\n", "no port", UpsSource::Service, "", "localhost", 3493, 2, -1},
      {"nut_ups = @h\n", "UPS name", UpsSource::Service, "", "localhost", 3493, 2, -1},
      {"nut_ups = u p\n", "letters, digits", UpsSource::Service, "", "localhost", 3493, 2, -1},
      {"nut_ups = u@[::1\n", "closing ]", UpsSource::Service, "", "localhost", 3493, 2, -1},
      {"nut_ups = u@h;rm\n", "name or an address", UpsSource::Service, "", "localhost", 3493, 2, -1},
      {"nut_poll_seconds = 0\n", "1 to 3600", UpsSource::Service, "", "localhost", 3493, 2, -1},
      {"nut_poll_seconds = 3601\n", "1 to 3600", UpsSource::Service, "", "localhost", 3493, 2, -1},
      {"nut_shutdown_delay = -2\n", "0 to 1440", UpsSource::Service, "", "localhost", 3493, 2, -1},
      {"nut_poll_seconds = x\nups_source = bad\n", ":1: nut_poll_seconds", UpsSource::Service,
       "", "localhost", 3493, 2, -1},
  };
  for (const SourceCase& c : cases) {
    CoreTempDir dir;
    WriteBytes(dir.File("zelagent.conf"), c.text);
    Settings s{};
    EXPECT_TRUE(LoadSettings(dir.File("zelagent.conf").c_str(), &s));
    if (c.problem == nullptr) EXPECT_STREQ(s.problem, "") << c.text;
    else EXPECT_NE(std::string(s.problem).find(c.problem), std::string::npos) << c.text << s.problem;
    EXPECT_EQ(s.ups_source, c.source) << c.text;
    EXPECT_STREQ(s.nut_ups, c.ups) << c.text;
    EXPECT_STREQ(s.nut_host, c.host) << c.text;
    EXPECT_EQ(s.nut_port, c.port) << c.text;
    EXPECT_EQ(s.nut_poll_seconds, c.poll) << c.text;
    EXPECT_EQ(s.nut_shutdown_delay, c.delay) << c.text;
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
