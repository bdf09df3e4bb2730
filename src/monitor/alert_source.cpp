// Compiling the readable alert messages into the record file and back.
#include "monitor/alert_source.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kMaxText = kAlertRecordSize - 1;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the escapes of one message text. false with a reason on a bad one.
bool Unescape(std::string_view in, std::string& out, std::string& reason) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Up to the next backslash the text is taken as it is, in one piece.
    const std::size_t escape = std::min(in.find('\\', i), in.size());
    out.append(in.substr(i, escape - i));
    i = escape;
    if (i == in.size()) break;
    if (++i == in.size()) {
      reason = "a backslash ends the text (write \\\\ for a backslash)";
      return false;
    }
    switch (in[i]) {
      case '\\': out += '\\'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'x': {
        const int hi = i + 1 < in.size() ? HexDigit(in[i + 1]) : -1;
        const int lo = i + 2 < in.size() ? HexDigit(in[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          reason = "\\x must be followed by two hexadecimal digits";
          return false;
        }
        if (hi == 0 && lo == 0) {
          reason = "\\x00 would end the message early";
          return false;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        reason = std::string("unknown escape \\") + in[i];
        return false;
    }
  }
  return true;
}

bool Fail(AlertSourceError& error, int line, std::string message) {
  error.line = line;
  error.message = std::move(message);
  return false;
}

}  // namespace

bool CompileAlertSource(std::string_view source, AlertRecords& table, AlertSourceError& error) {
  std::memset(table, 0, sizeof table);
  int seenOn[kAlertRecords] = {};  // line that gave each number, 0 none
  std::string text;
  std::string reason;
  int lineNo = 0;
  while (!source.empty()) {
    ++lineNo;
    const std::size_t end = source.find('\n');
    std::string_view line = source.substr(0, end);
    source = end == std::string_view::npos ? std::string_view{} : source.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::size_t p = 0;
    while (p < line.size() && IsBlank(line[p])) ++p;
    if (p == line.size() || line[p] == '#') continue;

    long number = 0;
    const std::size_t digits = p;
    while (p < line.size() && line[p] >= '0' && line[p] <= '9') {
      if (number <= 1000) number = number * 10 + (line[p] - '0');
      ++p;
    }
    while (p < line.size() && IsBlank(line[p])) ++p;
    if (p == digits || p == line.size() || line[p] != ':')
      return Fail(error, lineNo, "expected \"NUMBER: text\"");
    if (number >= kAlertRecords)
      return Fail(error, lineNo, "message number " + std::string(line.substr(digits, p - digits)) +
                                     " is outside 0.." + std::to_string(kAlertRecords - 1));
    if (seenOn[number] != 0)
      return Fail(error, lineNo, "message " + std::to_string(number) +
                                     " is already given on line " +
                                     std::to_string(seenOn[number]));
    seenOn[number] = lineNo;

    std::string_view body = line.substr(p + 1);
    while (!body.empty() && IsBlank(body.front())) body.remove_prefix(1);
    while (!body.empty() && IsBlank(body.back())) body.remove_suffix(1);
    if (!Unescape(body, text, reason)) return Fail(error, lineNo, reason);
    if (text.size() > kMaxText)
      return Fail(error, lineNo, "message " + std::to_string(number) + " has " +
                                     std::to_string(text.size()) + " characters; at most " +
                                     std::to_string(kMaxText) + " fit");
    std::memcpy(table[number], text.data(), text.size());
  }
  return true;
}

namespace {

// The characters the printed form holds unchanged (a blank only away from
// the text's ends); every other one is escaped below.
constexpr std::array<bool, 256> kWrittenAsIs = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x100; ++c) plain[static_cast<std::size_t>(c)] = c != 0x7f && c != '\\';
  return plain;
}();

}  // namespace

std::string FormatAlertRecords(const AlertRecords& table, std::size_t records) {
  std::string out;
  if (records > static_cast<std::size_t>(kAlertRecords)) records = kAlertRecords;
  for (std::size_t r = 0; r < records; ++r) {
    const uint8_t* record = table[r];
    const void* nul = std::memchr(record, 0, kMaxText);
    const std::size_t len =
        nul != nullptr ? static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - record) : kMaxText;
    if (len == 0) continue;
    out += std::to_string(r);
    out += ": ";
    for (std::size_t i = 0; i < len; ++i) {
      // Inside the text, a run of characters written as they are goes in one piece.
      if (i > 0 && i + 1 < len && kWrittenAsIs[record[i]]) {
        std::size_t end = i + 1;
        while (end + 1 < len && kWrittenAsIs[record[end]]) ++end;
        out.append(reinterpret_cast<const char*>(record + i), end - i);
        i = end - 1;
        continue;
      }
      const unsigned char c = record[i];
      const bool edge = (i == 0 || i + 1 == len);
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7f || (c == ' ' && edge)) {
        // A blank at either end would be dropped by the compiler: keep it escaped.
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '\n';
  }
  return out;
}
