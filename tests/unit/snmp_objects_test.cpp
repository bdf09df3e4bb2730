// Identifiers, the defs loader, object look-up in MIB order, syntaxes, value
// storage and the trap binding pool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform_temp_dir.h"
#include "smux/codec/smux_codec.h"

namespace {

// Lines deliberately out of MIB order, with arcs 2, 10 and 9 to show numeric
// rather than textual ordering.
const char kDefs[] = R"(-- test objects
vxlUps                  enterprises.646.12.2
vxlUpsMib               vxlUps.1
vxlUpsMibRevMajor       vxlUpsMib.1       INTEGER        read-only      mandatory
vxlUpsStatus            vxlUps.2
vxlUpsName              vxlUpsStatus.2    DisplayString  read-only      mandatory
vxlUpsLineStatus        vxlUpsStatus.1    INTEGER        read-only      mandatory  -- after its sibling
vxlUpsTen               vxlUpsStatus.10   OctetString    write-only     mandatory
vxlUpsNine              vxlUpsStatus.9    INTEGER        read-write

vxlUpsMemberTable       vxlUps.3          Aggregate      not-accessible mandatory
vxlUpsMemberEntry       vxlUpsMemberTable.1 Aggregate    not-accessible mandatory
vxlUpsMemberIndex       vxlUpsMemberEntry.1 INTEGER      read-only      mandatory
vxlUpsMemberName        vxlUpsMemberEntry.2 DisplayString read-only     mandatory
vxlUpsOsCommonPollFreq  1.3.6.1.4.1.646.12.2.4.1 INTEGER read-write     mandatory
)";

class SmuxLibObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteBytes(dir.File("vxlups.defs"), kDefs);
    ASSERT_EQ(readobjects(dir.File("vxlups.defs").c_str()), 0);
  }
  static Oid O(const char* text) {
    auto o = make_obj_id_from_dot(text);
    EXPECT_TRUE(o.has_value()) << text;
    return o.value_or(Oid{});
  }
  CoreTempDir dir;
};

TEST_F(SmuxLibObjects, LoadsInMibOrderWithAttributes) {
  std::vector<std::string> names;
  for (ObjectType* ot = first_object(); ot != nullptr; ot = ot->next) names.push_back(ot->name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "vxlUps", "vxlUpsMib", "vxlUpsMibRevMajor", "vxlUpsStatus", "vxlUpsLineStatus",
                       "vxlUpsName", "vxlUpsNine", "vxlUpsTen", "vxlUpsMemberTable",
                       "vxlUpsMemberEntry", "vxlUpsMemberIndex", "vxlUpsMemberName",
                       "vxlUpsOsCommonPollFreq"}));

  ObjectType* ups = text2obj("vxlUps");
  ASSERT_NE(ups, nullptr);
  EXPECT_EQ(oid_cmp(ups->oid, O("1.3.6.1.4.1.646.12.2")), 0);
  EXPECT_EQ(ups->syntax, nullptr);
  EXPECT_EQ(ups->access, Access::NotAccessible);

  ObjectType* name = text2obj("vxlUpsName");
  ASSERT_NE(name, nullptr);
  ASSERT_NE(name->syntax, nullptr);
  EXPECT_STREQ(name->syntax->name, "DisplayString");
  EXPECT_EQ(name->access, Access::ReadOnly);
  EXPECT_EQ(text2obj("vxlUpsNine")->access, Access::ReadWrite);
  EXPECT_EQ(text2obj("vxlUpsTen")->access, Access::WriteOnly);
  EXPECT_EQ(text2obj("vxlUpsMemberEntry")->syntax, nullptr);
  EXPECT_EQ(text2obj("vxlUpsNothing"), nullptr);
  EXPECT_EQ(text2obj("enterprises"), nullptr);  // a root, not a loaded object
}

TEST_F(SmuxLibObjects, Name2instFindsTheLeafHoldingTheName) {
  struct Case {
    const char* name;
    const char* object;  // null: none
  } cases[] = {
      {"vxlUpsName.0", "vxlUpsName"},
      {"vxlUpsName", "vxlUpsName"},
      {"vxlUpsName.0.7", "vxlUpsName"},
      {"vxlUpsMemberName.5", "vxlUpsMemberName"},
      // Each leaf under a name with later siblings and objects between: the
      // look-up is a search over the sorted objects, not a scan.
      {"vxlUpsStatus.1.4", "vxlUpsLineStatus"},
      {"vxlUpsStatus.9.1", "vxlUpsNine"},
      {"vxlUpsStatus.10.3", "vxlUpsTen"},
      {"vxlUpsMib.1.0", "vxlUpsMibRevMajor"},
      {"vxlUpsMemberEntry.1.64", "vxlUpsMemberIndex"},
      {"1.3.6.1.4.1.646.12.2.4.1.0", "vxlUpsOsCommonPollFreq"},
      {"1.3", nullptr},
      {"vxlUpsStatus.9", "vxlUpsNine"},
      {"vxlUpsStatus.11", nullptr},
      // Inner nodes hold no instances, neither at their own name nor in a gap
      // below them: otherwise a GET-NEXT walk from them would step back.
      {"vxlUpsStatus", nullptr},
      {"vxlUpsStatus.3.0", nullptr},
      {"vxlUpsMemberEntry.7", nullptr},
      {"vxlUps.9", nullptr},
      {"vxlUps", nullptr},
      {"1.3.6.1.4.1.646.12", nullptr},
      {"1.3.6.1.4.1.646.12.3", nullptr},
  };
  for (const Case& c : cases) {
    Oid name = O(c.name);
    ObjectInstance* oi = name2inst(name);
    if (c.object == nullptr) {
      EXPECT_EQ(oi, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(oi, nullptr) << c.name;
    EXPECT_STREQ(oi->ot->name, c.object) << c.name;
    EXPECT_EQ(oid_cmp(oi->name, name), 0) << c.name;
  }
}

TEST_F(SmuxLibObjects, Next2instFindsFirstObjectAfterTheName) {
  struct Case {
    const char* name;
    const char* object;
  } cases[] = {
      {"1.3.6.1.4.1.646.12", "vxlUps"},
      {"1.3.6.1.4.1.646.12.1.99", "vxlUps"},
      {"vxlUps", "vxlUpsMib"},
      {"vxlUpsMib.0", "vxlUpsMibRevMajor"},
      {"vxlUpsMibRevMajor.0", "vxlUpsStatus"},
      {"vxlUpsName.0", "vxlUpsNine"},
      {"vxlUpsStatus.9.4294967295", "vxlUpsTen"},
      {"vxlUpsMemberIndex.3", "vxlUpsMemberName"},
      {"vxlUpsStatus.3.0", "vxlUpsNine"},  // from a gap: the next object past it
      {"vxlUpsMemberEntry.7", "vxlUpsOsCommonPollFreq"},
      {"vxlUpsOsCommonPollFreq", nullptr},
      {"vxlUpsOsCommonPollFreq.0", nullptr},
      {"1.3.6.1.4.1.646.12.3", nullptr},
  };
  for (const Case& c : cases) {
    ObjectInstance* oi = next2inst(O(c.name));
    if (c.object == nullptr) {
      EXPECT_EQ(oi, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(oi, nullptr) << c.name;
    EXPECT_STREQ(oi->ot->name, c.object) << c.name;
    EXPECT_EQ(oid_cmp(oi->name, oi->ot->oid), 0) << c.name;
  }
}

TEST_F(SmuxLibObjects, RejectsMalformedDefsAndForgetsObjects) {
  const char* bad[] = {
      "vxlA unknownParent.1\n",
      "vxlA enterprises.1 Integer read-only mandatory\n",  // unknown syntax
      "vxlA enterprises.1 INTEGER readonly mandatory\n",   // unknown access
      "vxlA enterprises.1 INTEGER\n",                      // syntax without access
      "vxlA\n",
      "vxlA enterprises\n",                                // no arc of its own
      "vxlA enterprises.x\n",
      "vxlA enterprises.1.\n",
      "vxlA enterprises.1\nvxlA enterprises.2\n",          // name twice
      "vxlA enterprises.1\nvxlB enterprises.1\n",          // identifier twice
      "vxlA enterprises.1 INTEGER read-only mandatory extra\n",
      "1vxl enterprises.1\n",
      "vxlAaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa enterprises.1\n",
  };
  for (const char* text : bad) {
    WriteBytes(dir.File("bad.defs"), text);
    EXPECT_EQ(readobjects(dir.File("bad.defs").c_str()), -1) << text;
    EXPECT_EQ(first_object(), nullptr) << text;
    EXPECT_EQ(text2obj("vxlUps"), nullptr) << text;
  }
  EXPECT_EQ(readobjects(dir.File("missing.defs").c_str()), -1);

  // More objects than the table holds.
  std::string many = "vxlRoot enterprises.9\n";
  for (int i = 0; i < kMaxObjects; ++i) many += "vxl" + std::to_string(i) + " vxlRoot." + std::to_string(i) + "\n";
  WriteBytes(dir.File("many.defs"), many);
  EXPECT_EQ(readobjects(dir.File("many.defs").c_str()), -1);
}

TEST_F(SmuxLibObjects, ParsesDottedAndSymbolicIdentifiers) {
  struct Case {
    const char* text;
    std::vector<uint32_t> arcs;  // empty: refused
  } cases[] = {
      {"1.3.6.1.2.1.1.5.0", {1, 3, 6, 1, 2, 1, 1, 5, 0}},
      {".1.3.6", {1, 3, 6}},
      {"sysName.0", {1, 3, 6, 1, 2, 1, 1, 5, 0}},
      {"enterprises.646.12.2.2.3.0", {1, 3, 6, 1, 4, 1, 646, 12, 2, 2, 3, 0}},
      {"vxlUpsName.0", {1, 3, 6, 1, 4, 1, 646, 12, 2, 2, 2, 0}},
      {"mib-2.1", {1, 3, 6, 1, 2, 1, 1}},
      {"1.4294967295", {1, 4294967295u}},
      {"", {}},
      {".", {}},
      {"1..3", {}},
      {"1.3.", {}},
      {"nosuchroot.1", {}},
      {"1.4294967296", {}},
      {"sysName 0", {}},
      {"1.-3", {}},
      {"sysName.0x", {}},
  };
  for (const Case& c : cases) {
    auto o = make_obj_id_from_dot(c.text);
    if (c.arcs.empty()) {
      EXPECT_FALSE(o.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(o.has_value()) << c.text;
    EXPECT_EQ(std::vector<uint32_t>(o->arcs.begin(), o->arcs.begin() + o->len), c.arcs) << c.text;
  }
  EXPECT_FALSE(make_obj_id_from_dot(nullptr).has_value());

  std::string longest = "1";
  for (int i = 1; i < kMaxOidArcs; ++i) longest += ".1";
  EXPECT_TRUE(make_obj_id_from_dot(longest.c_str()).has_value());
  longest += ".1";
  EXPECT_FALSE(make_obj_id_from_dot(longest.c_str()).has_value());
}

TEST(SmuxLibOid, OrderPrefixAndExtend) {
  auto O = [](const char* t) { return make_obj_id_from_dot(t).value(); };
  EXPECT_LT(oid_cmp(O("1.3.6"), O("1.3.6.0")), 0);
  EXPECT_LT(oid_cmp(O("1.3.6.1.9"), O("1.3.6.1.10")), 0);
  EXPECT_GT(oid_cmp(O("1.3.7"), O("1.3.6.1.2")), 0);
  EXPECT_LT(oid_cmp(O("1.3.6.4294967294"), O("1.3.6.4294967295")), 0);
  EXPECT_EQ(oid_cmp(O("1.3.6"), O("1.3.6")), 0);

  EXPECT_TRUE(oid_is_prefix(O("1.3.6"), O("1.3.6")));
  EXPECT_TRUE(oid_is_prefix(O("1.3.6"), O("1.3.6.1")));
  EXPECT_FALSE(oid_is_prefix(O("1.3.6.1"), O("1.3.6")));
  EXPECT_FALSE(oid_is_prefix(O("1.3.7"), O("1.3.6.1")));

  auto e = oid_extend(O("1.3.6"), 2);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(oid_cmp(*e, O("1.3.6.0.0")), 0);
  Oid full;
  full.len = kMaxOidArcs;
  EXPECT_FALSE(oid_extend(full, 1).has_value());
  EXPECT_TRUE(oid_extend(full, 0).has_value());
  EXPECT_FALSE(oid_extend(O("1.3"), -1).has_value());
  free_oid(*e);
  EXPECT_EQ(e->len, 0);
}

TEST_F(SmuxLibObjects, SyntaxDecodeChecksTheValueKindAndReleases) {
  const Syntax* integer = text2obj("vxlUpsNine")->syntax;
  const Syntax* display = text2obj("vxlUpsName")->syntax;
  const Syntax* octets = text2obj("vxlUpsTen")->syntax;
  VarBind b;
  DecodedValue* d = nullptr;
  // Many rounds: a decode/free pair must not use up anything.
  for (int round = 0; round < 100; ++round) {
    b.value = Value{};
    b.value.tag = kTagInteger;
    b.value.integer = -1;
    ASSERT_EQ(integer->decode(b, &d), 0);
    EXPECT_EQ(d->integer, -1);
    integer->free(d);
  }
  b.value.integer = int64_t{INT32_MAX} + 1;  // wider than the object
  EXPECT_EQ(integer->decode(b, &d), -1);
  b.value.integer = INT32_MIN;
  ASSERT_EQ(integer->decode(b, &d), 0);
  integer->free(d);
  for (uint8_t tag : {kTagOctetString, kTagNull, kTagCounter, kTagGauge, kTagTimeTicks, kTagOid}) {
    b.value.tag = tag;
    EXPECT_EQ(integer->decode(b, &d), -1) << int(tag);
  }

  b.value = Value{};
  b.value.tag = kTagOctetString;
  ASSERT_TRUE(make_octet_from_text("UPS-1", &b.value.octets));
  for (const Syntax* s : {display, octets}) {
    ASSERT_EQ(s->decode(b, &d), 0);
    EXPECT_EQ(d->integer, 5);
    ASSERT_NE(d->octets, nullptr);
    EXPECT_EQ(std::string(d->octets->bytes.begin(), d->octets->bytes.begin() + d->octets->len), "UPS-1");
    s->free(d);
  }
  b.value.tag = kTagInteger;
  EXPECT_EQ(display->decode(b, &d), -1);
}

TEST_F(SmuxLibObjects, StoresIntegersAndStringsInTheBinding) {
  ObjectInstance* oi = name2inst(O("vxlUpsName.0"));
  ASSERT_NE(oi, nullptr);
  VarBind b;
  EXPECT_EQ(o_longword(oi, &b, -1), 0);
  EXPECT_EQ(b.value.tag, kTagInteger);
  EXPECT_EQ(b.value.integer, -1);

  std::string text(kMaxOctets, 'x');
  EXPECT_EQ(o_string(oi, &b, text.data(), static_cast<int>(text.size())), 0);
  EXPECT_EQ(b.value.tag, kTagOctetString);
  EXPECT_EQ(b.value.octets.len, kMaxOctets);
  EXPECT_EQ(o_string(oi, &b, "", 0), 0);
  EXPECT_EQ(b.value.octets.len, 0);

  text.push_back('x');
  EXPECT_EQ(o_string(oi, &b, text.data(), static_cast<int>(text.size())), 5);
  EXPECT_EQ(o_string(oi, &b, "abc", -1), 5);
  EXPECT_EQ(o_string(oi, nullptr, "abc", 3), 5);
  EXPECT_EQ(o_longword(oi, nullptr, 1), 5);
}

TEST(SmuxLibVarbind, PoolIsBoundedAndListsGiveEverythingBack) {
  Oid name = make_obj_id_from_dot("sysName.0").value();
  Octets text;
  ASSERT_TRUE(make_octet_from_text("host", &text));
  ASSERT_EQ(varbind_pool_in_use(), 0);

  VarBind* head = nullptr;
  VarBind* last = nullptr;
  for (int i = 0; i < kVarBindPool; ++i) {
    VarBind* v = i % 2 ? make_varbind(name, 2, 0, -i, nullptr, nullptr)
                       : make_varbind(name, 4, 0, 0, &text, nullptr);
    ASSERT_NE(v, nullptr) << i;
    (last ? last->next : head) = v;
    last = v;
  }
  EXPECT_EQ(head->value.tag, kTagOctetString);
  EXPECT_EQ(head->next->value.integer, -1);
  EXPECT_EQ(make_varbind(name, 2, 0, 1, nullptr, nullptr), nullptr);  // pool used up
  EXPECT_EQ(varbind_pool_in_use(), kVarBindPool);
  free_varbind_list(head);
  EXPECT_EQ(varbind_pool_in_use(), 0);
  free_varbind_list(head);  // released twice: nothing happens
  EXPECT_EQ(varbind_pool_in_use(), 0);

  EXPECT_EQ(make_varbind(name, 4, 0, 0, nullptr, nullptr), nullptr);  // octet string without octets
  EXPECT_EQ(make_varbind(name, 99, 0, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(varbind_pool_in_use(), 0);

  std::string longText(kMaxOctets, 'a');
  EXPECT_TRUE(make_octet_from_text(longText.c_str(), &text));
  longText.push_back('a');
  EXPECT_FALSE(make_octet_from_text(longText.c_str(), &text));
}

}  // namespace

namespace {

// The shipped definitions load, and the objects the trap bindings name by
// number sit where those numbers point.
TEST(SmuxLibShippedDefs, LoadsWithTheTrapObjectsInPlace) {
  ASSERT_EQ(readobjects(ZEL_SOURCE_DIR "/dist/vxlups.defs"), 0);
  int count = 0;
  for (ObjectType* ot = first_object(); ot != nullptr; ot = ot->next) ++count;
  EXPECT_GE(count, 18);
  struct Case {
    const char* object;
    const char* oid;
  } cases[] = {
      {"vxlUps", "1.3.6.1.4.1.646.12.2"},
      {"vxlUpsEstimatedBatteryLife", "enterprises.646.12.2.2.3"},
      {"vxlUpsAlarm", "enterprises.646.12.2.2.6"},
  };
  for (const Case& c : cases) {
    ObjectType* ot = text2obj(c.object);
    ASSERT_NE(ot, nullptr) << c.object;
    EXPECT_EQ(oid_cmp(ot->oid, make_obj_id_from_dot(c.oid).value()), 0) << c.object;
  }
}

}  // namespace
