// Small text helpers shared by the configuration parser and the control commands.
#pragma once
#include "platform/settings.h"
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

inline std::string_view SimTrim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// Splits off the first whitespace-separated word; `rest` keeps what follows, trimmed.
inline std::string_view SimNextWord(std::string_view* rest) {
  std::string_view text = SimTrim(*rest);
  std::size_t end = 0;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  *rest = SimTrim(text.substr(end));
  return text.substr(0, end);
}

// Decimal, or hexadecimal with 0x; no sign; at most `max` (the settings
// file's number syntax).
inline bool SimParseUnsigned(std::string_view text, uint64_t max, uint64_t* out) {
  return ParseSettingNumber(text, max, out);
}

// A 32-bit number with an optional minus sign; 0..0xFFFFFFFF is also taken
// (kept as its two's-complement bit pattern).
inline bool SimParseInt32(std::string_view text, int32_t* out) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  uint64_t magnitude = 0;
  if (!SimParseUnsigned(text, negative ? 0x80000000u : 0xFFFFFFFFu, &magnitude)) return false;
  const uint32_t bits = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude))
                                 : static_cast<uint32_t>(magnitude);
  *out = static_cast<int32_t>(bits);
  return true;
}

inline bool SimParseFlag(std::string_view text, bool* out) {
  if (text == "yes" || text == "on" || text == "1" || text == "true") {
    *out = true;
    return true;
  }
  if (text == "no" || text == "off" || text == "0" || text == "false") {
    *out = false;
    return true;
  }
  return false;
}

// Copies text into a zero-padded field of `size` bytes. A text exactly as
// long as the field fills it with no terminating zero (the daemon must cope
// with that); false when it is longer or holds a zero byte.
inline bool SimCopyField(char* field, std::size_t size, std::string_view text) {
  if (text.size() > size || text.find('\0') != std::string_view::npos) return false;
  std::memcpy(field, text.data(), text.size());
  std::memset(field + text.size(), 0, size - text.size());
  return true;
}

// The length of a zero-padded field's text.
inline std::size_t SimFieldLength(const char* field, std::size_t size) {
  return strnlen(field, size);
}
