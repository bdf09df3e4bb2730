// The System V shared memory segment through which other local programs learn
// the UPS condition and the line status without SNMP.
#include "core/status_segment.h"

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "platform/event_log.h"
#include "monitor/contact.h"
#include "monitor/ups_state.h"

int StatusSegmentId = -1;
volatile int32_t* StatusSegmentWords = nullptr;

int AttachStatusSegmentWithKey(int key) {
  // Writable by the daemon's user only: the words decide whether local
  // shutdown tools act, so nobody else may forge them. Readers attach read-only.
  StatusSegmentId = shmget(static_cast<key_t>(key), kStatusSegmentSize, IPC_CREAT | 0644);
  if (StatusSegmentId < 0) {
    LogEvent(LOG_WARNING, "status segment key %d cannot be made: %s; no status is published", key,
             std::strerror(errno));
    return 0;
  }
  void* address = shmat(StatusSegmentId, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    LogEvent(LOG_WARNING, "status segment key %d cannot be attached: %s; no status is published",
             key, std::strerror(errno));
    return 0;
  }
  StatusSegmentWords = static_cast<volatile int32_t*>(address);
  StatusSegmentWords[kConditionWord] = kConditionLost;
  return 1;
}

int AttachStatusSegment() { return AttachStatusSegmentWithKey(kStatusSegmentKey); }

void PublishStatus() {
  if (StatusSegmentWords == nullptr) return;
  StatusSegmentWords[kConditionWord] = ToldCondition();
  StatusSegmentWords[kLineWord] = UpsState.LineStatus;
}
