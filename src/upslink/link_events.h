// What the link to the UPS service tells the event log: the logon, and
// datagrams no request waits for (a flood of forged ones is summed up once
// a minute).
#pragma once

struct LinkSender;

// A logon attempt that found no server (result: the logon's code).
void NoteLogonFailure(int result);
// The logon succeeded: how the host is served, after how many failures.
void NoteLogonDone();
// A datagram that answered no pending request and was dropped.
void NoteDroppedDatagram(const LinkSender& sender);
// End of a collection: a flood that has stopped for a minute gets its end line.
void NoteCollectionEnd();

void ResetLinkEvents();  // tests
