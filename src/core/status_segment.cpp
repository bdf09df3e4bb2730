// The System V shared memory segment through which other local programs learn
// the UPS condition and the line status without SNMP.
#include "core/status_segment.h"

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "platform/event_log.h"
#include "monitor/contact.h"
#include "monitor/ups_state.h"

namespace {

int TheStatusSegmentId = -1;
volatile int32_t* TheStatusSegmentWords = nullptr;

// Writable by the daemon's user only: the words decide whether local
// shutdown tools act, so nobody else may forge them. Readers attach read-only.
constexpr int kSegmentMode = 0644;

// A segment someone else made before us (or could still write) is taken
// away from under the key: whoever attached it keeps a private copy, and the
// key is free for ours. 1 removed or none there, 0 refused (logged).
int RemoveForeignSegment(int key, bool* removed) {
  *removed = false;
  const int id = shmget(static_cast<key_t>(key), 0, 0);
  if (id < 0) return 1;
  shmid_ds info{};
  // A segment we may not even look at is not ours either.
  const bool known = shmctl(id, IPC_STAT, &info) == 0;
  if (known && StatusSegmentTrusted(info, geteuid())) return 1;
  if (shmctl(id, IPC_RMID, nullptr) != 0) {
    LogEvent(LOG_ERR,
             "status segment key %d belongs to uid %u (mode %03o) and cannot be removed: %s; "
             "no status is published",
             key, static_cast<unsigned>(info.shm_perm.uid),
             static_cast<unsigned>(info.shm_perm.mode & 0777), std::strerror(errno));
    return 0;
  }
  LogEvent(LOG_WARNING,
           "status segment key %d of uid %u (mode %03o) could be written by others: removed, "
           "a new one is made",
           key, static_cast<unsigned>(info.shm_perm.uid),
           static_cast<unsigned>(info.shm_perm.mode & 0777));
  *removed = true;
  return 1;
}

}  // namespace

const int& StatusSegmentId = TheStatusSegmentId;

int& StatusSegmentIdForTest() { return TheStatusSegmentId; }
volatile int32_t*& StatusSegmentWordsForTest() { return TheStatusSegmentWords; }

int AttachStatusSegmentWithKey(int key) {
  bool removed = false;
  if (!RemoveForeignSegment(key, &removed)) return 0;
  // After a removal the new segment must be ours alone: one made under the
  // key in between is refused rather than used.
  TheStatusSegmentId = shmget(static_cast<key_t>(key), kStatusSegmentSize,
                           IPC_CREAT | (removed ? IPC_EXCL : 0) | kSegmentMode);
  if (TheStatusSegmentId < 0) {
    LogEvent(removed ? LOG_ERR : LOG_WARNING,
             "status segment key %d cannot be made: %s; no status is published", key,
             std::strerror(errno));
    return 0;
  }
  shmid_ds info{};
  if (shmctl(TheStatusSegmentId, IPC_STAT, &info) != 0 || !StatusSegmentTrusted(info, geteuid())) {
    // Made by someone else between our look and our shmget.
    LogEvent(LOG_ERR,
             "status segment key %d was made by uid %u (mode %03o) meanwhile: refused; no "
             "status is published",
             key, static_cast<unsigned>(info.shm_perm.cuid),
             static_cast<unsigned>(info.shm_perm.mode & 0777));
    TheStatusSegmentId = -1;
    return 0;
  }
  void* address = shmat(TheStatusSegmentId, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    LogEvent(LOG_WARNING, "status segment key %d cannot be attached: %s; no status is published",
             key, std::strerror(errno));
    return 0;
  }
  TheStatusSegmentWords = static_cast<volatile int32_t*>(address);
  TheStatusSegmentWords[kConditionWord] = kConditionLost;
  return 1;
}

int AttachStatusSegment() { return AttachStatusSegmentWithKey(kStatusSegmentKey); }

void PublishStatus() {
  if (TheStatusSegmentWords == nullptr) return;
  TheStatusSegmentWords[kConditionWord] = ToldCondition();
  TheStatusSegmentWords[kLineWord] = UpsState.LineStatus;
}
