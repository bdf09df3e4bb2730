// The NUT source's lines in the event log.
#include "monitor/nut_events.h"

#include "platform/event_log.h"
#include "platform/rate_limit.h"

namespace {
RepeatLimit NoReadingLines;
}  // namespace

void NoteNutUpsListed(const char* host, unsigned port, const char* ups) {
  LogEvent(LOG_NOTICE, "NUT upsd at %s:%u lists UPS \"%s\"", host, port, ups);
}

void NoteNutNoReadings(const char* peer, const char* reason, int64_t now) {
  const RepeatNote note = NoteRepeat(NoReadingLines, now);
  if (note.verdict == RepeatVerdict::First)
    LogEvent(LOG_ERR, "NUT: no readings of %s: %s", peer, reason);
  else if (note.verdict == RepeatVerdict::Summary)
    LogEvent(LOG_ERR, "NUT: still no readings of %s (%u failures in the last minute): %s", peer,
             note.count, reason);
}

void NoteNutReading(const char* peer) {
  RepeatNote last{};
  if (EndRepeat(NoReadingLines, &last))
    LogEvent(LOG_NOTICE, "NUT: readings of %s again after %lld s", peer,
             static_cast<long long>(last.lasting));
}

void ResetNutEvents() { NoReadingLines = RepeatLimit{}; }
