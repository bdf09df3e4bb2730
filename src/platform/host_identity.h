// The host's own identity: its name and its IPv4 address in dotted form.
#pragma once

// Read-only outside host_identity.cpp (tests: platform/platform_test_seam.h).
extern const char (&MachineName)[52];
extern const char (&HostAddress)[32];

// Fills both from uname and the name service (127.0.0.1 when the name has no
// IPv4 address; a fixed name and no address when uname fails).
void GetHostIdentity();
