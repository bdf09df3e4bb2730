#include <gtest/gtest.h>

#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "core/status_segment.h"
#include "monitor/ups_state.h"

namespace {

// A key of this test process, never the daemon's own.
int TestKey() { return 0x5A000000 | (getpid() & 0xFFFFFF); }

void RemoveSegment(int key) {
  const int id = shmget(static_cast<key_t>(key), 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

// Reads both words the way another local program does: read-only.
bool ReadWords(int key, int32_t words[2]) {
  const int id = shmget(static_cast<key_t>(key), kStatusSegmentSize, 0);
  if (id < 0) return false;
  void* at = shmat(id, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void*>(-1)) return false;
  std::memcpy(words, at, 8);
  shmdt(at);
  return true;
}

class CoreStatusSegment : public ::testing::Test {
 protected:
  void SetUp() override {
    key = TestKey();
    RemoveSegment(key);
    saved = UpsState;
  }
  void TearDown() override {
    if (StatusSegmentWords != nullptr) shmdt(const_cast<int32_t*>(StatusSegmentWords));
    StatusSegmentWords = nullptr;
    StatusSegmentId = -1;
    RemoveSegment(key);
    UpsState = saved;
  }
  int key = 0;
  UpsStateRecord saved;
};

TEST_F(CoreStatusSegment, NewSegmentConditionOneThenPublishedValues) {
  ASSERT_EQ(AttachStatusSegmentWithKey(key), 1);
  int32_t words[2] = {-9, -9};
  ASSERT_TRUE(ReadWords(key, words));
  EXPECT_EQ(words[0], 1);
  EXPECT_EQ(words[1], 0);

  shmid_ds info{};
  ASSERT_EQ(shmctl(StatusSegmentId, IPC_STAT, &info), 0);
  EXPECT_EQ(info.shm_perm.mode & 0777, 0644u);  // others may read, not write
  EXPECT_EQ(info.shm_segsz, 8u);

  UpsState.MibCondition = 2;
  UpsState.LineStatus = 2;
  PublishStatus();
  ASSERT_TRUE(ReadWords(key, words));
  EXPECT_EQ(words[0], 2);
  EXPECT_EQ(words[1], 2);

  UpsState.MibCondition = 3;
  UpsState.LineStatus = 4;
  PublishStatus();
  ASSERT_TRUE(ReadWords(key, words));
  EXPECT_EQ(words[0], 3);
  EXPECT_EQ(words[1], 4);
}

TEST_F(CoreStatusSegment, EarlierSegmentIsReusedWithItsLineWord) {
  const int id = shmget(static_cast<key_t>(key), 8, IPC_CREAT | 0600);
  ASSERT_GE(id, 0);
  void* at = shmat(id, nullptr, 0);
  const int32_t earlier[2] = {3, 4};
  std::memcpy(at, earlier, 8);
  shmdt(at);

  ASSERT_EQ(AttachStatusSegmentWithKey(key), 1);
  EXPECT_EQ(StatusSegmentId, id);
  int32_t words[2];
  ASSERT_TRUE(ReadWords(key, words));
  EXPECT_EQ(words[0], 1);
  EXPECT_EQ(words[1], 4);
}

TEST_F(CoreStatusSegment, TooSmallSegmentIsNotUsed) {
  ASSERT_GE(shmget(static_cast<key_t>(key), 4, IPC_CREAT | 0600), 0);
  EXPECT_EQ(AttachStatusSegmentWithKey(key), 0);
  EXPECT_EQ(StatusSegmentWords, nullptr);
  PublishStatus();  // nothing to publish into; must not fault
}

}  // namespace
