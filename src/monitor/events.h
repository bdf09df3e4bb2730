// What the UPS monitoring tells the event log and the event command: the
// power failure, the countdown, the last minute, the return of the power,
// the UPS's alarms and its not-ready state.
#pragma once
#include <cstdint>

// The start-up fetch is over: what it brought.
void NoteStartupFetchDone();
void NotePowerFailure();
// A countdown step, its alert text selected (UpsState.AlarmText).
void NoteCountdownStep();
// The last minute, its alert text selected.
void NoteLastMinute();
// The last minute is over and the host is still on battery (the last
// minute's alert text still selected).
void NoteShutdownDue();
// The power returned (its alert text selected); `countdownRan`: a countdown
// was running and is now cancelled.
void NotePowerReturned(bool countdownRan);
// A shutdown alarm from the UPS (status byte `byte`).
void NoteShutdownAlarm(int byte);
// Another status byte changed to `level` (0 the alarm ended), its text selected.
void NoteUpsAlarm(int byte, uint8_t level);
// The alert file was read (`loaded`: successfully; `before`: texts were in use).
void NoteAlertFile(bool loaded, bool before);
void NoteNotReady();
void NoteNotReadyEnd();
