// What the NUT source tells the event log: upsd lists the UPS, no readings
// (with the reason; first line, then one summary a minute), readings again.
#pragma once
#include <cstdint>

void NoteNutUpsListed(const char* host, unsigned port, const char* ups);
// `peer` is NAME@HOST:PORT; `now` monotonic seconds.
void NoteNutNoReadings(const char* peer, const char* reason, int64_t now);
// A reading came: the end of a run of failures, if there was one.
void NoteNutReading(const char* peer);
void ResetNutEvents();  // tests
