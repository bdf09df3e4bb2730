// BER for the SMUX layer: minimal encodings out, any valid definite-length
// form in (the master sends long-form lengths and padded integers).
#pragma once
#include <cstddef>
#include <cstdint>

#include "smux/codec/smux_codec.h"

// The bits of BER (X.690) the codec writes and checks.
inline constexpr uint8_t kBerSequence = 0x30;       // SEQUENCE (constructed)
inline constexpr uint8_t kBerConstructed = 0x20;    // the tag's constructed bit
inline constexpr uint8_t kBerTagNumberMask = 0x1F;  // all set: a multi-byte tag
inline constexpr uint8_t kBerLongLength = 0x80;     // the long length form; its low bits
inline constexpr uint8_t kBerLengthCountMask = 0x7F;  // count the length bytes after it
inline constexpr std::size_t kBerMaxLengthBytes = 4;  // longer than any PDU needs
inline constexpr uint8_t kBerArcMore = 0x80;        // a sub-identifier's group: more follow
inline constexpr uint8_t kBerArcBits = 0x7F;        // its seven bits of value
inline constexpr int kBerArcShift = 7;
inline constexpr uint32_t kBerFirstArcFactor = 40;  // first sub-identifier: arc0 * 40 + arc1

// ---- encoding --------------------------------------------------------------
// Writes into a caller's buffer; once anything does not fit, ok turns false and
// stays false, so a whole PDU can be built and checked once at the end.
struct BerWriter {
  uint8_t* buf;
  std::size_t cap;
  std::size_t len = 0;
  bool ok = true;
};
// A constructed element (SEQUENCE, PDU): begin writes the tag and reserves a
// one-byte length; end fixes the length, moving the contents when the long
// form is needed. Returns the mark to hand to ber_end.
std::size_t ber_begin(BerWriter& w, uint8_t tag);
void ber_end(BerWriter& w, std::size_t mark);
void ber_put_integer(BerWriter& w, uint8_t tag, int64_t value);    // two's complement, minimal
void ber_put_unsigned(BerWriter& w, uint8_t tag, uint32_t value);  // Counter, Gauge, TimeTicks
void ber_put_octets(BerWriter& w, uint8_t tag, const uint8_t* bytes, std::size_t n);
void ber_put_null(BerWriter& w);
void ber_put_oid(BerWriter& w, const Oid& oid);
// A binding value of any tag Value can hold.
void ber_put_value(BerWriter& w, const Value& value);

// ---- decoding --------------------------------------------------------------
// A window on received bytes; every read advances pos and never passes len.
struct BerReader {
  const uint8_t* buf;
  std::size_t len;
  std::size_t pos = 0;
  bool at_end() const { return pos >= len; }
};
// Length of the header (tag + length bytes) and of the contents of the element
// at the start of bytes. 1 when complete, 0 when more bytes are needed to read
// the header, -1 when the header is not valid BER (indefinite or over-long
// length, multi-byte tag). The contents may extend past n.
int ber_peek_header(const uint8_t* bytes, std::size_t n, std::size_t* headerLen,
                    std::size_t* contentLen);
// Reads one element: its tag and a reader over its contents. False when
// malformed or when the contents would run past the reader's end.
bool ber_get_tlv(BerReader& r, uint8_t* tag, BerReader* contents);
// Contents decoders (the reader holds exactly the contents).
bool ber_decode_integer(const BerReader& c, int64_t* out);     // 1..8 bytes, signed
bool ber_decode_unsigned(const BerReader& c, uint32_t* out);   // fits in 32 bits
bool ber_decode_oid(const BerReader& c, Oid* out);             // arcs of 32 bits at most
// Reads one element that must carry the expected tag.
bool ber_get_integer(BerReader& r, uint8_t tag, int64_t* out);
bool ber_get_int32(BerReader& r, int32_t* out);  // INTEGER that fits 32 bits
bool ber_get_oid(BerReader& r, Oid* out);
bool ber_get_octets(BerReader& r, uint8_t tag, Octets* out);
// A binding value: any primitive element. Known tags are checked for their
// form; other primitive tags are kept as raw contents so they can be refused
// by the syntax check rather than breaking the session.
bool ber_get_value(BerReader& r, Value* out);
