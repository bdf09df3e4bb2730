#include "sim_test_support.h"

TEST(SimConfig, ReadsEveryKeyOfAHost) {
  auto config = SimParseOrFail(
      "# comment\n"
      "port = 4000\n"
      "unix_path = /tmp/x.sock\n"
      "\n"
      "[host 127.0.0.2]\r\n"
      "  role = 1\n"
      "name = \" srv \"\n"
      "record_address = 10.0.0.1\n"
      "battery = no\n"
      "get_delay = off\n"
      "set_delay = 0\n"
      "modules = false\n"
      "unix = yes\n"
      "identity = UPS #1\n"
      "battery_value = -150\n"
      "battery_valid = 0x10\n"
      "delay = 65535\n"
      "host_shutdown = 7\n"
      "status = 99 255\n"
      "word = 100 0xFFFFFFFF\n"
      "group = 63 - 127.0.0.9\n"
      "module = a | 1.0 | 12/31/97 23:59:59 | b c\n"
      "module_count = 3\n"
      "answer = U 7 2\n"
      "silent = yes\n"
      "garbage = on\n");
  EXPECT_EQ(config->port, 4000);
  EXPECT_STREQ(config->unix_path, "/tmp/x.sock");
  ASSERT_EQ(config->host_count, 1);
  EXPECT_EQ(config->unix_host, 0);
  const SimHost& host = config->hosts[0];
  EXPECT_STREQ(host.address, "127.0.0.2");
  EXPECT_EQ(host.role, 1);
  EXPECT_STREQ(host.member_name, " srv ");
  EXPECT_STREQ(host.record_address, "10.0.0.1");
  EXPECT_STREQ(host.server_address, "127.0.0.2");  // defaults to its own address
  EXPECT_FALSE(host.has_battery || host.has_get_delay || host.has_set_delay || host.has_modules);
  EXPECT_TRUE(host.identity_present);
  EXPECT_STREQ(host.identity, "UPS #1");  // '#' inside a value is no comment
  EXPECT_EQ(host.battery_value, -150);
  EXPECT_EQ(host.battery_valid, 0x10);
  EXPECT_TRUE(host.delay_enabled);
  EXPECT_EQ(host.delay_minutes, 65535);
  EXPECT_EQ(host.host_shutdown_minutes, 7);
  EXPECT_EQ(host.status_bytes[99], 255);
  EXPECT_EQ(host.status_words[100], 0xFFFFFFFFu);
  ASSERT_EQ(host.group_count, 1);
  EXPECT_EQ(config->groups[host.group_first].index, 63);
  EXPECT_STREQ(config->groups[host.group_first].name, "");
  ASSERT_EQ(host.module_lines, 1);
  EXPECT_EQ(host.module_count, 3);
  EXPECT_STREQ(config->modules[host.module_first].purpose, "b c");
  EXPECT_EQ(host.answer_status['U'], 7);
  EXPECT_EQ(host.answer_remaining['U'], 2u);
  EXPECT_TRUE(host.silent && host.garbage);
}

TEST(SimConfig, DefaultsAndPoolsOfSeveralHosts) {
  auto config = SimParseOrFail(
      "[host 127.0.0.2]\n"
      "group = 0 a 127.0.0.2\n"
      "group = 1 b 127.0.0.3\n"
      "module = m0 | 1 | d | p\n"
      "[host 127.0.0.3]\n"
      "role = 2\n"
      "server = 127.0.0.2\n"
      "group = 5 c 127.0.0.4\n"
      "module = m1 | 1 | d | p\n"
      "module = m2 | 1 | d | p\n");
  EXPECT_EQ(config->port, 3069);
  EXPECT_STREQ(config->unix_path, "/tmp/s.ux7");
  EXPECT_EQ(config->unix_host, -1);
  ASSERT_EQ(config->host_count, 2);
  const SimHost& first = config->hosts[0];
  const SimHost& second = config->hosts[1];
  EXPECT_TRUE(first.has_battery && first.has_get_delay && first.has_set_delay &&
              first.has_modules);
  EXPECT_FALSE(first.identity_present || first.delay_enabled || first.silent);
  EXPECT_EQ(first.module_count, 1);  // follows the module lines
  EXPECT_EQ(second.module_count, 2);
  EXPECT_EQ(second.group_first, 2);
  EXPECT_EQ(config->groups[second.group_first].index, 5);
  EXPECT_EQ(second.module_first, 1);
  EXPECT_STREQ(config->modules[second.module_first + 1].name, "m2");
  EXPECT_STREQ(second.server_address, "127.0.0.2");
  EXPECT_EQ(FindSimHost(*config, "127.0.0.3"), 1);
  EXPECT_EQ(FindSimHost(*config, "127.0.0.4"), -1);
}

TEST(SimConfig, TextsMayFillTheirFieldButNotMore) {
  const std::string name32(32, 'n');
  auto config = SimParseOrFail(("[host 127.0.0.2]\nname = " + name32 + "\n").c_str());
  EXPECT_EQ(std::string(config->hosts[0].member_name, 32), name32);
  EXPECT_EQ(SimConfigError(("[host 127.0.0.2]\nname = " + name32 + "x\n").c_str()),
            "line 2: name: text longer than 32 characters");
  // The module date always keeps its terminating zero.
  EXPECT_EQ(SimConfigError("[host 127.0.0.2]\nmodule = a | b | 01/02/03 04:05:06X | c\n"),
            "line 2: module date: text longer than 17 characters");
}

TEST(SimConfig, RefusesBadLinesWithTheirNumber) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "no [host ADDRESS] section"},
      {"role = 1\n", "line 1: unknown key 'role' before the first [host ADDRESS] section"},
      {"port = 0\n[host 127.0.0.2]\n", "line 1: port: expected 1..65535"},
      {"[host 127.0.0.2]\n\nbogus = 1\n", "line 3: unknown key 'bogus'"},
      {"[host 127.0.0.2]\nrole\n", "line 2: expected KEY = VALUE"},
      {"[host 127.0.0.2\n", "line 1: section header without ']'"},
      {"[server 127.0.0.2]\n", "line 1: unknown section [server]"},
      {"[host 127.0.0.256]\n", "line 1: [host 127.0.0.256]: not a unicast IPv4 address"},
      {"[host 0.0.0.0]\n", "line 1: [host 0.0.0.0]: not a unicast IPv4 address"},
      {"[host 127.0.0.2]\n[host 127.0.0.2]\n", "line 2: host 127.0.0.2 appears twice"},
      {"[host 127.0.0.2]\nrole = 256\n", "line 2: role: expected 0..255"},
      {"[host 127.0.0.2]\nbattery = maybe\n", "line 2: battery: expected yes or no"},
      {"[host 127.0.0.2]\nbattery_value = 4294967296\n",
       "line 2: battery_value: expected a 32-bit number"},
      {"[host 127.0.0.2]\ndelay = -1\n", "line 2: delay: expected off or 0..65535 minutes"},
      {"[host 127.0.0.2]\nstatus = 100 1\n", "line 2: status: expected INDEX (0..99) VALUE (0..255)"},
      {"[host 127.0.0.2]\nstatus = 1\n", "line 2: status: expected INDEX (0..99) VALUE (0..255)"},
      {"[host 127.0.0.2]\nword = 101 1\n", "line 2: word: expected INDEX (0..100) VALUE (32-bit)"},
      {"[host 127.0.0.2]\ngroup = 1 a\n", "line 2: group: expected INDEX NAME ADDRESS"},
      {"[host 127.0.0.2]\ngroup = 1 a b\ngroup = 1 c d\n", "line 3: group: index 1 listed twice"},
      {"[host 127.0.0.2]\nmodule = a | b | c\n",
       "line 2: module: expected NAME | VERSION | DATE | PURPOSE"},
      {"[host 127.0.0.2]\nmodule = a | b | c | d | e\n",
       "line 2: module: expected NAME | VERSION | DATE | PURPOSE"},
      {"[host 127.0.0.2]\nanswer = nosuch 7\n", "line 2: answer: expected COMMAND STATUS [COUNT]"},
      {"[host 127.0.0.2]\nanswer = 2 256\n", "line 2: answer: expected COMMAND STATUS [COUNT]"},
      {"[host 127.0.0.2]\n[host 127.0.0.3]\nrole = 2\n",
       "line 2: host 127.0.0.3: role 2 needs a server"},
      {"[host 127.0.0.2]\nunix = yes\n[host 127.0.0.3]\nunix = yes\n",
       "line 3: hosts 127.0.0.2 and 127.0.0.3 both set unix = yes"},
  };
  for (const Case& c : cases) EXPECT_EQ(SimConfigError(c.text), c.error) << c.text;

  const std::string long_line = "[host 127.0.0.2]\nname = " + std::string(1100, 'x') + "\n";
  EXPECT_EQ(SimConfigError(long_line.c_str()), "line 2: line longer than 1024 bytes");
}

TEST(SimConfig, HostTableHasABound) {
  std::string text;
  for (int i = 0; i <= kSimMaxHosts; ++i)
    text += "[host 127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250) +
            "]\n";
  EXPECT_EQ(SimConfigError(text.c_str()), "line 257: more than 256 hosts");
}

TEST(SimConfig, LoadNamesTheFile) {
  auto config = std::make_unique<SimConfig>();
  char error[512];
  EXPECT_FALSE(LoadSimConfig("/nonexistent/zelsim.conf", 3069, config.get(), error, sizeof error));
  EXPECT_STREQ(error, "/nonexistent/zelsim.conf: No such file or directory");

  char path[] = "/tmp/zelsim_config_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char text[] = "[host 127.0.0.2]\nrole = x\n";
  ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  close(fd);
  EXPECT_FALSE(LoadSimConfig(path, 3069, config.get(), error, sizeof error));
  EXPECT_EQ(std::string(error), std::string(path) + ": line 2: role: expected 0..255");
  unlink(path);
}

TEST(SimConfig, ExampleFileIsValid) {
  auto config = std::make_unique<SimConfig>();
  char error[512];
  ASSERT_TRUE(LoadSimConfig(ZEL_SOURCE_DIR "/dist/zelsim.example.conf", 3069, config.get(), error,
                            sizeof error))
      << error;
  EXPECT_EQ(config->host_count, 3);
  EXPECT_EQ(config->hosts[0].group_count, 3);
}
