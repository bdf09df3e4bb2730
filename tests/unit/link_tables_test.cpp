/*
 * Checks the node table: its allocation, the lookup of a node by address, and the bounded reading
 * of text fields inside a record. The tests write raw bytes into the global Nodes records and set
 * the node count by hand, since FindNode looks only at counted records.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "upslink/tables.h"
#include "upslink/link_test_seam.h"

namespace {

class IpcTables : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(AllocateNodes());
    // AllocateNodes keeps records that already exist, so bytes written by an earlier test in the
    // process must be cleared here.
    for (auto* r : Nodes) std::memset(r, 0, kNodeRecordSize);
    NodeCountForTest() = 0;
  }
  void TearDown() override { NodeCountForTest() = 0; }
  static void SetAddress(int node, const std::string& text) {
    // Copies no terminator: a shorter text ends only because SetUp zeroed the record.
    std::memcpy(Nodes[node] + kNodeAddress, text.data(), text.size());
  }
};

}  // namespace

TEST_F(IpcTables, AllocationIsZeroedAndKept) {
  uint8_t* first = Nodes[0];
  Nodes[7][100] = 9;
  ASSERT_TRUE(AllocateNodes());
  EXPECT_EQ(Nodes[0], first);
  EXPECT_EQ(Nodes[7][100], 9);
  for (auto* r : Nodes) ASSERT_NE(r, nullptr);
}

TEST_F(IpcTables, FindNodeComparesWholeTextsAmongCountedRecords) {
  EXPECT_EQ(FindNode("127.0.0.1"), -1);  // empty table
  SetAddress(0, "10.0.0.1");
  SetAddress(1, "10.0.0.10");
  SetAddress(2, "10.0.0.10");
  SetAddress(3, "10.0.0.3");
  NodeCountForTest() = 3;
  // Records 1 and 2 hold the same address; the lower index wins.
  EXPECT_EQ(FindNode("10.0.0.10"), 1);
  EXPECT_EQ(FindNode("10.0.0.1"), 0);
  EXPECT_EQ(FindNode("10.0.0"), -1);
  EXPECT_EQ(FindNode("10.0.0.3"), -1);  // beyond NodeCount
  EXPECT_EQ(FindNode(""), -1);
}

// An address field with no terminator: its text is the 69 bytes, never
// continued into the server address that follows it.
TEST_F(IpcTables, UnterminatedAddressFieldIsNotOverrun) {
  const std::string full(kNodeAddressSize, 'A');
  SetAddress(0, full);
  // Four bytes, so the server address gets its NUL and reads as "BBB".
  std::memcpy(Nodes[0] + kNodeServerAddress, "BBB", 4);
  NodeCountForTest() = 1;
  EXPECT_EQ(FindNode(full.c_str()), 0);
  EXPECT_EQ(FindNode((full + "BBB").c_str()), -1);
  EXPECT_EQ(FindNode(full.substr(1).c_str()), -1);

  char out[100];
  EXPECT_EQ(CopyField(Nodes[0], kNodeAddress, kNodeAddressSize, out, sizeof out), 69u);
  EXPECT_EQ(std::string(out), full);
  char small[8];
  // Eight bytes of room give seven characters and the NUL.
  EXPECT_EQ(CopyField(Nodes[0], kNodeAddress, kNodeAddressSize, small, sizeof small), 7u);
  EXPECT_EQ(std::string(small), "AAAAAAA");
  EXPECT_TRUE(FieldEquals(Nodes[0], kNodeServerAddress, kNodeServerAddressSize, "BBB"));
  EXPECT_FALSE(FieldEquals(Nodes[0], kNodeServerAddress, kNodeServerAddressSize, "BB"));
}
