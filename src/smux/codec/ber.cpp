// BER encoding (minimal) and decoding (lenient on length and integer forms,
// strict on everything that could overrun or lose information).
#include "smux/codec/ber.h"

#include <cstring>

namespace {

void PutByte(BerWriter& w, uint8_t b) {
  if (!w.ok || w.len >= w.cap) {
    w.ok = false;
    return;
  }
  w.buf[w.len++] = b;
}

// Length octets for n: short form below 128, else 0x8k and k big-endian bytes.
std::size_t LengthSize(std::size_t n) {
  if (n < kBerLongLength) return 1;
  std::size_t k = 0;
  for (std::size_t v = n; v != 0; v >>= 8) ++k;
  return 1 + k;
}

void PutLength(BerWriter& w, std::size_t n) {
  std::size_t size = LengthSize(n);
  if (size == 1) {
    PutByte(w, static_cast<uint8_t>(n));
    return;
  }
  PutByte(w, static_cast<uint8_t>(kBerLongLength | (size - 1)));
  for (std::size_t i = size - 1; i > 0; --i) PutByte(w, static_cast<uint8_t>(n >> (8 * (i - 1))));
}

void PutHeader(BerWriter& w, uint8_t tag, std::size_t n) {
  PutByte(w, tag);
  PutLength(w, n);
}

// Base-128 sub-identifier, most significant group first.
void PutArc(BerWriter& w, uint64_t v) {
  uint8_t groups[10];
  int n = 0;
  do {
    groups[n++] = static_cast<uint8_t>(v & kBerArcBits);
    v >>= kBerArcShift;
  } while (v != 0);
  while (n > 1) PutByte(w, static_cast<uint8_t>(groups[--n] | kBerArcMore));
  PutByte(w, groups[0]);
}

}  // namespace

std::size_t ber_begin(BerWriter& w, uint8_t tag) {
  PutByte(w, tag);
  std::size_t mark = w.len;
  PutByte(w, 0);
  return mark;
}

void ber_end(BerWriter& w, std::size_t mark) {
  if (!w.ok) return;
  std::size_t contentLen = w.len - (mark + 1);
  std::size_t size = LengthSize(contentLen);
  if (size == 1) {
    w.buf[mark] = static_cast<uint8_t>(contentLen);
    return;
  }
  std::size_t extra = size - 1;
  if (w.len + extra > w.cap) {
    w.ok = false;
    return;
  }
  std::memmove(w.buf + mark + 1 + extra, w.buf + mark + 1, contentLen);
  w.buf[mark] = static_cast<uint8_t>(kBerLongLength | extra);
  for (std::size_t i = 0; i < extra; ++i)
    w.buf[mark + 1 + i] = static_cast<uint8_t>(contentLen >> (8 * (extra - 1 - i)));
  w.len += extra;
}

void ber_put_integer(BerWriter& w, uint8_t tag, int64_t value) {
  // Fewest bytes whose top bit still carries the sign: drop a byte while the
  // value fits in one byte less.
  int n = 8;
  while (n > 1) {
    int64_t top = value >> (8 * (n - 1) - 1);
    if (top != 0 && top != -1) break;
    --n;
  }
  PutHeader(w, tag, static_cast<std::size_t>(n));
  for (int i = n - 1; i >= 0; --i) PutByte(w, static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
}

void ber_put_unsigned(BerWriter& w, uint8_t tag, uint32_t value) {
  ber_put_integer(w, tag, static_cast<int64_t>(value));
}

void ber_put_octets(BerWriter& w, uint8_t tag, const uint8_t* bytes, std::size_t n) {
  PutHeader(w, tag, n);
  if (!w.ok) return;
  if (n > w.cap - w.len) {
    w.ok = false;
    return;
  }
  if (n != 0) std::memcpy(w.buf + w.len, bytes, n);
  w.len += n;
}

void ber_put_null(BerWriter& w) { PutHeader(w, kTagNull, 0); }

void ber_put_oid(BerWriter& w, const Oid& oid) {
  if (oid.len > kMaxOidArcs) {
    w.ok = false;
    return;
  }
  // The first two arcs share one sub-identifier; they must be encodable so
  // that the receiver reads back the same identifier.
  if (oid.len >= 1 && (oid.arcs[0] > 2 || (oid.len >= 2 && oid.arcs[0] < 2 && oid.arcs[1] >= kBerFirstArcFactor))) {
    w.ok = false;
    return;
  }
  std::size_t mark = ber_begin(w, kTagOid);
  if (oid.len >= 1) {
    uint64_t first = uint64_t{oid.arcs[0]} * kBerFirstArcFactor + (oid.len >= 2 ? oid.arcs[1] : 0);
    PutArc(w, first);
    for (int i = 2; i < oid.len; ++i) PutArc(w, oid.arcs[i]);
  }
  ber_end(w, mark);
}

void ber_put_value(BerWriter& w, const Value& v) {
  switch (v.tag) {
    case kTagInteger:
      ber_put_integer(w, kTagInteger, v.integer);
      break;
    case kTagCounter:
    case kTagGauge:
    case kTagTimeTicks:
      ber_put_unsigned(w, v.tag, static_cast<uint32_t>(v.integer));
      break;
    case kTagNull:
      ber_put_null(w);
      break;
    case kTagOid:
      ber_put_oid(w, v.oid);
      break;
    default:  // OCTET STRING, IpAddress and the raw primitives kept on decoding
      if ((v.tag & kBerConstructed) != 0 || (v.tag & kBerTagNumberMask) == kBerTagNumberMask ||
          v.octets.len > kMaxOctets) {
        w.ok = false;
        return;
      }
      ber_put_octets(w, v.tag, v.octets.bytes.data(), v.octets.len);
      break;
  }
}

int ber_peek_header(const uint8_t* bytes, std::size_t n, std::size_t* headerLen,
                    std::size_t* contentLen) {
  if (n < 1) return 0;
  if ((bytes[0] & kBerTagNumberMask) == kBerTagNumberMask) return -1;  // never used here
  if (n < 2) return 0;
  uint8_t first = bytes[1];
  if (first < kBerLongLength) {
    *headerLen = 2;
    *contentLen = first;
    return 1;
  }
  std::size_t k = first & kBerLengthCountMask;
  if (k == 0 || k > kBerMaxLengthBytes) return -1;  // indefinite form, or a length no PDU can have
  if (n < 2 + k) return 0;
  std::size_t len = 0;
  for (std::size_t i = 0; i < k; ++i) len = (len << 8) | bytes[2 + i];
  *headerLen = 2 + k;
  *contentLen = len;
  return 1;
}

bool ber_get_tlv(BerReader& r, uint8_t* tag, BerReader* contents) {
  if (r.pos >= r.len) return false;
  std::size_t avail = r.len - r.pos;
  std::size_t headerLen = 0, contentLen = 0;
  if (ber_peek_header(r.buf + r.pos, avail, &headerLen, &contentLen) != 1) return false;
  if (contentLen > avail - headerLen) return false;
  *tag = r.buf[r.pos];
  contents->buf = r.buf + r.pos + headerLen;
  contents->len = contentLen;
  contents->pos = 0;
  r.pos += headerLen + contentLen;
  return true;
}

bool ber_decode_integer(const BerReader& c, int64_t* out) {
  if (c.len < 1 || c.len > 8) return false;
  uint64_t v = (c.buf[0] & 0x80) ? ~uint64_t{0} : 0;
  for (std::size_t i = 0; i < c.len; ++i) v = (v << 8) | c.buf[i];
  *out = static_cast<int64_t>(v);
  return true;
}

bool ber_decode_unsigned(const BerReader& c, uint32_t* out) {
  if (c.len < 1 || c.len > 8) return false;
  std::size_t i = 0;
  while (i < c.len - 1 && c.buf[i] == 0) ++i;  // leading zero padding
  if (c.len - i > 4) return false;
  uint32_t v = 0;
  for (; i < c.len; ++i) v = (v << 8) | c.buf[i];
  *out = v;
  return true;
}

bool ber_decode_oid(const BerReader& c, Oid* out) {
  Oid oid;
  std::size_t i = 0;
  bool first = true;
  while (i < c.len) {
    uint64_t v = 0;
    bool done = false;
    while (i < c.len) {
      uint8_t b = c.buf[i++];
      v = (v << kBerArcShift) | (b & kBerArcBits);
      if (v > 0xFFFFFFFFull + 2 * kBerFirstArcFactor) return false;  // no arc may pass 32 bits
      if ((b & kBerArcMore) == 0) {
        done = true;
        break;
      }
    }
    if (!done) return false;  // the last sub-identifier is cut off
    if (first) {
      if (oid.len + 2 > kMaxOidArcs) return false;
      uint32_t a0 = v < kBerFirstArcFactor ? 0 : v < 2 * kBerFirstArcFactor ? 1 : 2;
      uint64_t a1 = v - uint64_t{a0} * kBerFirstArcFactor;
      if (a1 > 0xFFFFFFFFull) return false;
      oid.arcs[oid.len++] = a0;
      oid.arcs[oid.len++] = static_cast<uint32_t>(a1);
      first = false;
    } else {
      if (v > 0xFFFFFFFFull || oid.len >= kMaxOidArcs) return false;
      oid.arcs[oid.len++] = static_cast<uint32_t>(v);
    }
  }
  *out = oid;
  return true;
}

bool ber_get_integer(BerReader& r, uint8_t tag, int64_t* out) {
  uint8_t t = 0;
  BerReader c{};
  return ber_get_tlv(r, &t, &c) && t == tag && ber_decode_integer(c, out);
}

bool ber_get_int32(BerReader& r, int32_t* out) {
  int64_t v = 0;
  if (!ber_get_integer(r, kTagInteger, &v) || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool ber_get_oid(BerReader& r, Oid* out) {
  uint8_t t = 0;
  BerReader c{};
  return ber_get_tlv(r, &t, &c) && t == kTagOid && ber_decode_oid(c, out);
}

bool ber_get_octets(BerReader& r, uint8_t tag, Octets* out) {
  uint8_t t = 0;
  BerReader c{};
  if (!ber_get_tlv(r, &t, &c) || t != tag || c.len > kMaxOctets) return false;
  out->len = static_cast<uint16_t>(c.len);
  if (c.len != 0) std::memcpy(out->bytes.data(), c.buf, c.len);
  return true;
}

bool ber_get_value(BerReader& r, Value* out) {
  uint8_t t = 0;
  BerReader c{};
  if (!ber_get_tlv(r, &t, &c)) return false;
  out->tag = t;
  out->integer = 0;
  out->octets.len = 0;
  out->oid.len = 0;
  switch (t) {
    case kTagInteger:
      return ber_decode_integer(c, &out->integer);
    case kTagCounter:
    case kTagGauge:
    case kTagTimeTicks: {
      uint32_t u = 0;
      if (!ber_decode_unsigned(c, &u)) return false;
      out->integer = u;
      return true;
    }
    case kTagNull:
      return true;
    case kTagOid:
      return ber_decode_oid(c, &out->oid);
    default:
      if ((t & kBerConstructed) != 0 || c.len > kMaxOctets) return false;  // constructed, or too long
      out->octets.len = static_cast<uint16_t>(c.len);
      if (c.len != 0) std::memcpy(out->octets.bytes.data(), c.buf, c.len);
      return true;
  }
}
