// The repeat limit of log lines.
#include "platform/rate_limit.h"

#include <ctime>

RepeatNote NoteRepeat(RepeatLimit& limit, int64_t now) {
  if (!limit.active) {
    limit = RepeatLimit{};
    limit.active = true;
    limit.since = limit.lastLine = limit.lastSeen = now;
    limit.total = 1;
    return RepeatNote{RepeatVerdict::First, 1, 1, 0};
  }
  limit.lastSeen = now;
  if (limit.total < UINT32_MAX) ++limit.total;
  if (limit.unreported < UINT32_MAX) ++limit.unreported;
  if (now - limit.lastLine < kRepeatWindowSeconds)
    return RepeatNote{RepeatVerdict::Quiet, limit.unreported, limit.total, now - limit.since};
  const RepeatNote note{RepeatVerdict::Summary, limit.unreported, limit.total, now - limit.since};
  limit.lastLine = now;
  limit.unreported = 0;
  return note;
}

bool EndRepeat(RepeatLimit& limit, RepeatNote* last) {
  const bool wasActive = limit.active;
  if (last != nullptr)
    *last = RepeatNote{RepeatVerdict::Quiet, limit.unreported, limit.total, limit.lastSeen - limit.since};
  limit = RepeatLimit{};
  return wasActive;
}

bool RepeatIdle(RepeatLimit& limit, int64_t now) {
  if (!limit.active || now - limit.lastSeen < kRepeatWindowSeconds) return false;
  limit = RepeatLimit{};
  return true;
}

int64_t MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec);
}
