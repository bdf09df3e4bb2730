// NUT's replies: words by its quoting rules, and the two lists we ask for.
#include "nut/reply.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

constexpr char kQuote = '"';
constexpr char kEscape = '\\';
constexpr unsigned char kFirstPlainByte = 0x20;
constexpr unsigned char kDeleteByte = 0x7F;

constexpr bool Blank(char c) { return c == ' ' || c == '\t'; }

constexpr bool ControlByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b < kFirstPlainByte && c != '\t') || b == kDeleteByte;
}

// A byte that is part of a word as it stands (no blank, quote, escape or
// control byte): one look-up for the common case of a line's bytes. Bytes,
// not bools: under UBSan a bool loaded is checked for its value.
constexpr std::array<uint8_t, 256> kWordBytes = [] {
  std::array<uint8_t, 256> plain{};
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool word = !Blank(c) && !ControlByte(c) && c != kQuote && c != kEscape;
    plain[static_cast<std::size_t>(b)] = word ? 1 : 0;
  }
  return plain;
}();

// Eight bytes at a time, as one word, with no test or look-up per byte: a
// flag (the byte's high bit) on the first byte that is `byte`, or below
// `bound` (at most 0x80). Bytes after a flagged one may be flagged too,
// which does not matter: only the first counts.
constexpr uint64_t kEveryByte = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;
constexpr uint64_t FlagEqual(uint64_t w, uint8_t byte) {
  const uint64_t x = w ^ (kEveryByte * byte);
  return (x - kEveryByte) & ~x & kHighBits;
}
constexpr uint64_t FlagBelow(uint64_t w, uint8_t bound) {
  return (w - kEveryByte * bound) & ~w & kHighBits;
}
// The bytes kWordBytes refuses: blanks and controls (all below '!'), the
// quote, the escape and DEL.
constexpr uint64_t FlagNotPlain(uint64_t w) {
  return FlagBelow(w, '!') | FlagEqual(w, kQuote) | FlagEqual(w, kEscape) |
         FlagEqual(w, kDeleteByte);
}
static_assert(!kWordBytes[' '] && !kWordBytes['\t'] && !kWordBytes[0x1F] && kWordBytes['!'] &&
              kWordBytes[0x80] && kWordBytes[0xFF], "FlagNotPlain mirrors kWordBytes");

// The eight bytes at p as a word, the first in the low byte.
uint64_t LoadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The end of the run of word bytes from `from`, at most `limit`: a line's
// bytes are mostly such runs, and a test for each byte is what a scan
// costs (under the fuzzer's tracing, more than the rest of the split).
std::size_t PlainRunEnd(std::string_view line, std::size_t from, std::size_t limit) {
  std::size_t k = from;
  while (limit - k >= 8) {
    const uint64_t stops = FlagNotPlain(LoadWord(line.data() + k));
    if (stops != 0) return k + static_cast<std::size_t>(std::countr_zero(stops)) / 8;
    k += 8;
  }
  if (k == limit) return k;
  if (limit >= 8) {
    // The eight bytes that end at the limit, those before k shifted out:
    // the zero bytes shifted in stop the run at the limit.
    const std::size_t base = limit - 8;
    const uint64_t stops = FlagNotPlain(LoadWord(line.data() + base) >> (8 * (k - base)));
    return k + static_cast<std::size_t>(std::countr_zero(stops)) / 8;
  }
  // A line of fewer than eight bytes.
  while (k < limit && kWordBytes[static_cast<unsigned char>(line[k])] != 0) ++k;
  return k;
}

template <std::size_t N>
bool CopyWord(std::string_view word, std::array<char, N>& store) {
  if (word.size() >= N) return false;
  std::memcpy(store.data(), word.data(), word.size());
  store[word.size()] = '\0';
  return true;
}

bool IsWord(std::string_view word, const char* expected) { return word == expected; }

struct ErrorName {
  const char* word;
  NutError error;
};
constexpr ErrorName kErrorNames[] = {
    {"UNKNOWN-UPS", NutError::UnknownUps},
    {"DATA-STALE", NutError::DataStale},
    {"DRIVER-NOT-CONNECTED", NutError::DriverNotConnected},
    {"ACCESS-DENIED", NutError::AccessDenied},
};

const char* ListWord(NutListKind kind) { return kind == NutListKind::Ups ? "UPS" : "VAR"; }

// "BEGIN LIST VAR ups" / "END LIST UPS": the query repeated after the two words.
bool SameQuery(const NutListReader& r, const NutWords& w, int first) {
  if (NutWord(w, first) != ListWord(r.kind)) return false;
  if (r.kind == NutListKind::Ups) return w.count == first + 1;
  return w.count == first + 2 && NutWord(w, first + 1) == std::string_view(r.ups.data());
}

NutListStep Bad(NutListReader* r, NutListFault fault) {
  r->bad = fault;
  return NutListStep::Bad;
}

NutListStep TakeItem(NutListReader* r, const NutWords& w) {
  const std::string_view head = NutWord(w, 0);
  if (++r->lines > kNutMaxListLines) return Bad(r, NutListFault::TooMany);
  if (r->kind == NutListKind::Ups) {
    // UPS <name> "<description>"
    if (head != "UPS" || w.count != 3) return Bad(r, NutListFault::WrongItem);
    if (++r->items > kNutMaxUpsEntries) return Bad(r, NutListFault::TooMany);
    if (NutWord(w, 1) == std::string_view(r->ups.data())) r->found = true;
    return NutListStep::More;
  }
  // VAR <ups> <name> "<value>"
  if (head != "VAR" || w.count != 4 || NutWord(w, 1) != std::string_view(r->ups.data()))
    return Bad(r, NutListFault::WrongItem);
  if (r->keep != nullptr && !r->keep(NutWord(w, 2))) return NutListStep::More;
  if (r->items >= kNutMaxVariables) return Bad(r, NutListFault::TooMany);
  NutVariable& item = r->target->items[static_cast<std::size_t>(r->items)];
  if (NutWord(w, 2).empty() || !CopyWord(NutWord(w, 2), item.name))
    return Bad(r, NutListFault::NameTooLong);
  if (!CopyWord(NutWord(w, 3), item.value)) return Bad(r, NutListFault::ValueTooLong);
  r->target->count = ++r->items;
  return NutListStep::More;
}

}  // namespace

NutLineError SplitNutLine(std::string_view line, NutWords* out) {
  out->count = 0;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && Blank(line[i])) ++i;
    if (i == line.size()) break;
    if (out->count == kNutMaxWords) return NutLineError::TooManyWords;
    auto& store = out->text[static_cast<std::size_t>(out->count)];
    std::size_t n = 0;
    bool quoted = false;
    // A word runs to a blank outside quotes; quotes may open and close
    // anywhere in it, as NUT's own parser allows.
    while (i < line.size()) {
      // A run of plain bytes is copied whole: one bound check for the run,
      // which is looked at no further than the store could take.
      const std::size_t room = store.size() - 1 - n;
      const std::size_t limit = line.size() - i > room ? i + room + 1 : line.size();
      const std::size_t run = PlainRunEnd(line, i, limit);
      if (run > i) {
        if (n + (run - i) >= store.size()) return NutLineError::WordTooLong;
        std::memcpy(store.data() + n, line.data() + i, run - i);
        n += run - i;
        i = run;
        continue;
      }
      char c = line[i];
      if (!quoted && Blank(c)) break;
      ++i;
      if (ControlByte(c)) return NutLineError::ControlByte;
      if (c == kQuote) {
        quoted = !quoted;
        continue;
      }
      if (c == kEscape) {
        if (i == line.size()) return NutLineError::LoneEscape;
        c = line[i++];
        if (ControlByte(c)) return NutLineError::ControlByte;
      }
      if (n + 1 >= store.size()) return NutLineError::WordTooLong;
      store[n++] = c;
    }
    if (quoted) return NutLineError::OpenQuote;
    store[n] = '\0';
    out->length[static_cast<std::size_t>(out->count)] = static_cast<uint16_t>(n);
    ++out->count;
  }
  return out->count == 0 ? NutLineError::Empty : NutLineError::None;
}

std::string_view NutWord(const NutWords& words, int index) {
  if (index < 0 || index >= words.count) return {};
  const auto i = static_cast<std::size_t>(index);
  return std::string_view(words.text[i].data(), words.length[i]);
}

NutError NutErrorFromWord(std::string_view word) {
  for (const ErrorName& e : kErrorNames)
    if (word == e.word) return e.error;
  return NutError::Other;
}

const char* NutErrorName(NutError error) {
  for (const ErrorName& e : kErrorNames)
    if (e.error == error) return e.word;
  return error == NutError::None ? "none" : "another error";
}

const char* FindNutVariable(const NutVariableList& list, std::string_view name) {
  for (int i = 0; i < list.count && i < kNutMaxVariables; ++i) {
    const NutVariable& v = list.items[static_cast<std::size_t>(i)];
    if (name == std::string_view(v.name.data())) return v.value.data();
  }
  return nullptr;
}

const char* NutListFaultText(NutListFault fault) {
  switch (fault) {
    case NutListFault::None: return "none";
    case NutListFault::Line: return "a line that is not NUT's protocol";
    case NutListFault::NotBegun: return "a reply that is not the list asked for";
    case NutListFault::WrongList: return "the end of another list";
    case NutListFault::WrongItem: return "a line that does not belong to the list";
    case NutListFault::TooMany: return "a list over 4096 lines or 256 kept variables";
    case NutListFault::NameTooLong: return "a variable name over 63 bytes";
    case NutListFault::ValueTooLong: return "a value over 255 bytes";
  }
  return "unknown";
}

void StartNutList(NutListReader* reader, NutListKind kind, std::string_view ups,
                  NutVariableList* target, NutNameFilter keep) {
  *reader = NutListReader{};
  reader->keep = keep;
  reader->kind = kind;
  CopyWord(ups.substr(0, kNutNameStore - 1), reader->ups);
  reader->target = target;
  if (target != nullptr) target->count = 0;
}

NutListStep FeedNutList(NutListReader* r, std::string_view line) {
  static NutWords w;  // large: kept off the stack
  const NutLineError split = SplitNutLine(line, &w);
  return FeedNutListWords(r, split, w);
}

NutListStep FeedNutListWords(NutListReader* r, NutLineError split, const NutWords& w) {
  r->lineError = split;
  if (r->lineError != NutLineError::None) return Bad(r, NutListFault::Line);
  const std::string_view head = NutWord(w, 0);
  if (IsWord(head, "ERR")) {
    r->error = NutErrorFromWord(NutWord(w, 1));
    return NutListStep::Error;
  }
  if (!r->begun) {
    if (head != "BEGIN" || NutWord(w, 1) != "LIST" || !SameQuery(*r, w, 2))
      return Bad(r, NutListFault::NotBegun);
    r->begun = true;
    return NutListStep::More;
  }
  if (head == "END") {
    if (NutWord(w, 1) != "LIST" || !SameQuery(*r, w, 2)) return Bad(r, NutListFault::WrongList);
    return NutListStep::Done;
  }
  if (r->kind == NutListKind::Var && r->target == nullptr) return Bad(r, NutListFault::WrongItem);
  return TakeItem(r, w);
}

std::size_t FormatNutListRequest(NutListKind kind, std::string_view ups, char* out,
                                 std::size_t size) {
  const std::string_view head = kind == NutListKind::Ups ? "LIST UPS" : "LIST VAR ";
  const std::string_view name = kind == NutListKind::Ups ? std::string_view{} : ups;
  const std::size_t need = head.size() + name.size() + 1;
  if (need > size) return 0;
  std::memcpy(out, head.data(), head.size());
  if (!name.empty()) std::memcpy(out + head.size(), name.data(), name.size());
  out[need - 1] = '\n';
  return need;
}
