// The System V shared memory segment with condition and line status.
#pragma once
#include <cstdint>
#include <sys/shm.h>
#include <sys/types.h>

inline constexpr int kStatusSegmentKey = 877;
inline constexpr int kStatusSegmentSize = 8;  // condition word, line word

// Words in host byte order: condition (kConditionLost until the first
// publish), line status (monitor/ups_values.h names both words' values).
inline constexpr int kConditionWord = 0;
inline constexpr int kLineWord = 1;

// Whether the segment's words can be believed: its owner and its creator are
// root or `trustedUid` (either may change its mode), and neither its group
// nor others may write it. Header-only: zelstatus uses it too.
inline bool StatusSegmentTrusted(const shmid_ds& info, uid_t trustedUid) {
  const auto trusted = [trustedUid](uid_t uid) { return uid == 0 || uid == trustedUid; };
  constexpr unsigned kWriteByGroupOrOthers = 0022;
  return trusted(info.shm_perm.uid) && trusted(info.shm_perm.cuid) &&
         (info.shm_perm.mode & kWriteByGroupOrOthers) == 0;
}

// Read-only outside status_segment.cpp; its words, attached or not, only
// through the test seam (core/core_test_seam.h).
extern const int& StatusSegmentId;  // -1: none

// 1 attached, 0 not. A segment under the key that others could write (see
// StatusSegmentTrusted) is removed and made anew; when it cannot be removed
// nothing is published (an error line says why).
int AttachStatusSegment();
// The same under another key (tests use a private one).
int AttachStatusSegmentWithKey(int key);
// Condition word, then line word; nothing when not attached.
void PublishStatus();
