// Within the SMUX layer: the session's error codes and a way for tests and
// fuzzing to hand the layer an already connected stream.
#pragma once
#include "smux/codec/smux_codec.h"

// smux_errno values besides kSmuxInProgress.
inline constexpr int kSmuxInvalidOperation = -1;  // no session, or not yet open
inline constexpr int kSmuxParameterMissing = -2;
inline constexpr int kSmuxSystemError = -3;       // connect, send or read failed; end of stream
inline constexpr int kSmuxYouLoseBig = -4;        // malformed or oversized PDU
inline constexpr int kSmuxCongestion = -5;        // the socket would not take the PDU now

// Makes fd the layer's session descriptor, as smux_init would after a
// completed connection (any descriptor held before is closed). The layer owns
// fd from then on.
void smux_attach(int fd);
