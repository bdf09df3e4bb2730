// The peer entry file: quoting, comments, unreadable lines.
#include <gtest/gtest.h>

#include <string>

#include "platform_temp_dir.h"
#include "smux/codec/smux_codec.h"

namespace {

TEST(SmuxLibPeers, FindsTheFirstUsableEntryOfTheName) {
  CoreTempDir dir;
  std::string path = dir.File("snmpd.peers");
  WriteBytes(path,
             "# name identity password\n"
             "\n"
             "\"other\"     1.3.6.1.4.1.9           \"x\"\n"
             "zelagentx    1.3.6.1.4.1.1           \"no\"\n"
             "\"zelagent\"  not.an.identifier       \"bad\"\n"
             "\"zelagent\"  1.3.6.1.4.1.646.12.2\n"
             "  \"zelagent\"\t1.3.6.1.4.1.646.12.2  \"pa ss#word\"  # the one\n"
             "\"zelagent\"  1.3.6.1.4.1.646.12.3    \"later\"\n");
  SmuxPeer* p = getsmuxEntrybyname_from(path.c_str(), "zelagent");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->name, "zelagent");
  EXPECT_EQ(oid_cmp(p->identity, make_obj_id_from_dot("1.3.6.1.4.1.646.12.2").value()), 0);
  EXPECT_STREQ(p->password, "pa ss#word");
  EXPECT_EQ(getsmuxEntrybyname_from(path.c_str(), "nobody"), nullptr);
  EXPECT_EQ(getsmuxEntrybyname_from(dir.File("missing").c_str(), "zelagent"), nullptr);
}

TEST(SmuxLibPeers, LineForms) {
  std::string longPassword(sizeof(SmuxPeer{}.password) - 1, 'p');
  // The second piece of an over-long line starts with a complete entry: it must
  // not be taken for a line of its own.
  std::string overLong = "#" + std::string(1021, 'x') + " zelagent 1.3.6.1.4.1.646.12.2 tail\n";
  struct Case {
    const char* what;
    std::string text;
    const char* password;  // null: no entry
  } cases[] = {
      {"bare words, symbolic identity", "zelagent enterprises.646.12.2 secret", "secret"},
      {"empty quoted password", "\"zelagent\" 1.3.6.1.4.1.646.12.2 \"\"\n", ""},
      {"comment only", "# \"zelagent\" 1.3.6.1.4.1.646.12.2 \"x\"\n", nullptr},
      {"comment right after the identity", "zelagent 1.3.6.1.4.1.646.12.2#x\n", nullptr},
      {"unterminated quote", "\"zelagent 1.3.6.1.4.1.646.12.2 \"x\n", nullptr},
      {"longest password", "zelagent 1.3.6.1.4.1.646.12.2 " + longPassword + "\n", longPassword.c_str()},
      {"password too long", "zelagent 1.3.6.1.4.1.646.12.2 " + longPassword + "p\n", nullptr},
      {"over-long line", overLong, nullptr},
      {"over-long line, then an entry", overLong + "zelagent 1.3.6.1.4.1.646.12.2 ok\n", "ok"},
  };
  CoreTempDir dir;
  std::string path = dir.File("peers");
  for (const Case& c : cases) {
    WriteBytes(path, c.text);
    SmuxPeer* p = getsmuxEntrybyname_from(path.c_str(), "zelagent");
    if (c.password == nullptr) {
      EXPECT_EQ(p, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(p, nullptr) << c.what;
    EXPECT_STREQ(p->password, c.password) << c.what;
    EXPECT_EQ(oid_cmp(p->identity, make_obj_id_from_dot("1.3.6.1.4.1.646.12.2").value()), 0) << c.what;
  }
}

}  // namespace
