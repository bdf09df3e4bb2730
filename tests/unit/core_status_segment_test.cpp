/*
 * Checks the System V shared memory segment of two words, condition and line state, that other
 * local programs read. AttachStatusSegmentWithKey gives 1 when it has a segment to use, new or
 * earlier, and 0 when it has none; PublishStatus then copies the current UPS state into it. The
 * tests play the other side: they make segments under the same key beforehand and read the words
 * back through a separate attach. Segments outlive the processes that made them, so the fixture
 * removes the one under its key both before and after each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/status_segment.h"
#include "monitor/ups_state.h"
#include "monitor/monitor_test_seam.h"
#include "core/core_test_seam.h"

namespace {

// A key of this test process, never the daemon's own.
int TestKey() { return 0x5A000000 | (getpid() & 0xFFFFFF); }

// Size 0 and no flags look up an existing segment without making one, so a key that is not in use
// is passed over. IPC_RMID frees the key at once, but the memory stays until the last process
// detaches.
void RemoveSegment(int key) {
  const int id = shmget(static_cast<key_t>(key), 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

// Reads both words the way another local program does: read-only.
bool ReadWords(int key, int32_t words[2]) {
  // Asking for the full size makes shmget fail on a smaller segment.
  const int id = shmget(static_cast<key_t>(key), kStatusSegmentSize, 0);
  if (id < 0) return false;
  void* at = shmat(id, nullptr, SHM_RDONLY);
  // shmat reports failure as -1 cast to a pointer, not as null.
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
    // Some tests change the process-wide UPS state, so it is kept here and put back in TearDown.
    saved = UpsState;
  }
  void TearDown() override {
    // Detaching needs the pointer, so it comes before the pointer is cleared; the id goes back to
    // -1 for the next attach.
    if (StatusSegmentWordsForTest() != nullptr) shmdt(const_cast<int32_t*>(StatusSegmentWordsForTest()));
    StatusSegmentWordsForTest() = nullptr;
    StatusSegmentIdForTest() = -1;
    RemoveSegment(key);
    UpsStateForTest() = saved;
  }
  int key = 0;
  UpsStateRecord saved;
};

TEST_F(CoreStatusSegment, NewSegmentConditionOneThenPublishedValues) {
  ASSERT_EQ(AttachStatusSegmentWithKey(key), 1);
  // Neither word is ever expected to be -9, so a read that copied nothing would show.
  int32_t words[2] = {-9, -9};
  ASSERT_TRUE(ReadWords(key, words));
  EXPECT_EQ(words[0], 1);
  EXPECT_EQ(words[1], 0);

  shmid_ds info{};
  ASSERT_EQ(shmctl(StatusSegmentId, IPC_STAT, &info), 0);
  EXPECT_EQ(info.shm_perm.mode & 0777, 0644u);  // others may read, not write
  EXPECT_EQ(info.shm_segsz, 8u);

  // Up to here the words are what attaching wrote, 1 and 0; the state reaches the segment with the
  // call to PublishStatus.
  UpsStateForTest().MibCondition = 2;
  UpsStateForTest().LineStatus = 2;
  PublishStatus();
  ASSERT_TRUE(ReadWords(key, words));
  EXPECT_EQ(words[0], 2);
  EXPECT_EQ(words[1], 2);

  UpsStateForTest().MibCondition = 3;
  UpsStateForTest().LineStatus = 4;
  PublishStatus();
  ASSERT_TRUE(ReadWords(key, words));
  EXPECT_EQ(words[0], 3);
  EXPECT_EQ(words[1], 4);
}

// Attaching to an earlier segment keeps its id and its line word 4, but sets the condition word
// from 3 back to 1 until something is published.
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

// Four bytes hold one word of the two. Attaching gives 0 and leaves the word pointer null, a state
// PublishStatus has to accept.
TEST_F(CoreStatusSegment, TooSmallSegmentIsNotUsed) {
  ASSERT_GE(shmget(static_cast<key_t>(key), 4, IPC_CREAT | 0600), 0);
  EXPECT_EQ(AttachStatusSegmentWithKey(key), 0);
  EXPECT_EQ(StatusSegmentWordsForTest(), nullptr);
  PublishStatus();  // nothing to publish into; must not fault
}

// A segment is accepted if owner and creator are each root or the daemon's own user and neither
// group nor others may write: 0664 fails by the group bit, 0646 by the bit for others. Both ids
// count, because IPC_SET can change the owner while the creator stays.
TEST(CoreStatusSegmentTrust, OwnerCreatorAndWriteBits) {
  struct Case {
    uid_t uid, cuid;
    unsigned mode;
    bool trusted;
  };
  constexpr uid_t kSelf = 1000, kOther = 1001;
  for (const Case& c : {Case{0, 0, 0644, true}, Case{kSelf, kSelf, 0644, true},
                        Case{0, 0, 0600, true}, Case{0, kSelf, 0444, true},
                        Case{0, 0, 0664, false}, Case{0, 0, 0646, false},
                        Case{0, 0, 0666, false}, Case{kOther, kOther, 0644, false},
                        Case{0, kOther, 0644, false}, Case{kOther, 0, 0644, false}}) {
    shmid_ds info{};
    info.shm_perm.uid = c.uid;
    info.shm_perm.cuid = c.cuid;
    info.shm_perm.mode = c.mode;
    EXPECT_EQ(StatusSegmentTrusted(info, kSelf), c.trusted)
        << c.uid << " " << c.cuid << " " << std::oct << c.mode;
  }
}

TEST_F(CoreStatusSegment, SegmentOthersCanWriteIsMadeAnew) {
  // shmget does not apply the umask, so 0666 really lets others write.
  const int forged = shmget(static_cast<key_t>(key), 8, IPC_CREAT | 0666);
  ASSERT_GE(forged, 0);
  // Its maker keeps it attached and goes on writing into it.
  void* at = shmat(forged, nullptr, 0);
  ASSERT_NE(at, reinterpret_cast<void*>(-1));

  ASSERT_EQ(AttachStatusSegmentWithKey(key), 1);
  // The old segment is still attached, so its id remains taken even after removal and the new one
  // must differ.
  EXPECT_NE(StatusSegmentId, forged);
  shmid_ds info{};
  ASSERT_EQ(shmctl(StatusSegmentId, IPC_STAT, &info), 0);
  EXPECT_EQ(info.shm_perm.mode & 0777, 0644u);
  const int32_t forgedWords[2] = {2, 2};
  // Written through the old mapping: the new segment must still read 1 and 0, which shows that the
  // two share no memory.
  std::memcpy(at, forgedWords, 8);
  int32_t words[2];
  ASSERT_TRUE(ReadWords(key, words));
  EXPECT_EQ(words[0], 1);
  EXPECT_EQ(words[1], 0);
  shmdt(at);
}

TEST_F(CoreStatusSegment, SegmentOfAnotherUserIsMadeAnew) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a segment away";
  const int forged = shmget(static_cast<key_t>(key), 8, IPC_CREAT | 0644);
  ASSERT_GE(forged, 0);
  shmid_ds info{};
  ASSERT_EQ(shmctl(forged, IPC_STAT, &info), 0);
  // Changes the owner only. The creator is still root and the mode is 0644, so the owner alone
  // must get the segment turned down.
  info.shm_perm.uid = 65534;
  ASSERT_EQ(shmctl(forged, IPC_SET, &info), 0);

  ASSERT_EQ(AttachStatusSegmentWithKey(key), 1);
  EXPECT_NE(StatusSegmentId, forged);
  ASSERT_EQ(shmctl(StatusSegmentId, IPC_STAT, &info), 0);
  EXPECT_EQ(info.shm_perm.uid, 0u);
}

TEST_F(CoreStatusSegment, WritableSegmentThatCannotBeRemovedIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const int forged = shmget(static_cast<key_t>(key), 8, IPC_CREAT | 0666);
  ASSERT_GE(forged, 0);
  // A daemon of an ordinary user may not remove root's segment.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group ids go first, because the process may no longer change them once it has given up
    // root's user id.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(9);
    // The exit status carries the outcome to the parent: 0 for refused, 1 for used, 9 if the ids
    // could not be changed. _exit leaves out the exit handlers and buffered output copied from the
    // parent.
    _exit(AttachStatusSegmentWithKey(key) == 0 && StatusSegmentWordsForTest() == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(shmget(static_cast<key_t>(key), 0, 0), forged);  // left as it was
}

}  // namespace
