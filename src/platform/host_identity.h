// The host's own identity: its name and its IPv4 address in dotted form.
#pragma once

extern char MachineName[52];
extern char HostAddress[32];

// Fills both from uname and the name service (127.0.0.1 when the name has no
// IPv4 address; a fixed name and no address when uname fails).
void GetHostIdentity();
