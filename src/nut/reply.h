// NUT's network protocol, the reply side: one line into its words by NUT's
// quoting rules, and the lists (BEGIN LIST ... END LIST) the client asks
// for. It knows no UPS of the daemon's and includes only the standard
// library, so it can be tested and fuzzed alone. Storage is fixed.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr std::size_t kNutLineMax = 1024;      // a longer line is a fault of the server
inline constexpr int kNutMaxWords = 8;                // no reply we read has more
inline constexpr std::size_t kNutWordStore = 512;     // a word's bytes, unescaped, and its NUL
inline constexpr std::size_t kNutNameStore = 64;      // UPS and variable names
inline constexpr std::size_t kNutValueStore = 256;    // upsd's values are shorter
inline constexpr int kNutMaxVariables = 256;          // kept of one list; more is refused
inline constexpr int kNutMaxListLines = 4096;         // lines of one list, kept or not
inline constexpr int kNutMaxUpsEntries = 256;

enum class NutLineError : uint8_t {
  None,
  Empty,          // no word at all
  OpenQuote,      // a quoted word not closed
  LoneEscape,     // a backslash at the line's end
  TooManyWords,
  WordTooLong,
  ControlByte,    // a byte below 0x20 (other than tab) or 0x7F
};

struct NutWords {
  std::array<std::array<char, kNutWordStore>, kNutMaxWords> text{};
  std::array<uint16_t, kNutMaxWords> length{};
  int count = 0;
};

// Words are separated by blanks; "..." holds blanks; a backslash makes the
// next byte plain (\" and \\), inside quotes or out. The line comes without
// its line end.
NutLineError SplitNutLine(std::string_view line, NutWords* out);
std::string_view NutWord(const NutWords& words, int index);  // empty past the last

// The ERR replies the client tells apart.
enum class NutError : uint8_t {
  None, UnknownUps, DataStale, DriverNotConnected, AccessDenied, Other,
};
NutError NutErrorFromWord(std::string_view word);
const char* NutErrorName(NutError error);

struct NutVariable {
  std::array<char, kNutNameStore> name{};
  std::array<char, kNutValueStore> value{};
};
struct NutVariableList {
  std::array<NutVariable, kNutMaxVariables> items{};
  int count = 0;
};
// The value of `name` in the list; nullptr when absent.
const char* FindNutVariable(const NutVariableList& list, std::string_view name);

enum class NutListKind : uint8_t { Ups, Var };

// Which variables of a LIST VAR are kept (the others are read and dropped);
// nullptr keeps all.
using NutNameFilter = bool (*)(std::string_view name);

enum class NutListStep : uint8_t {
  More,   // a line of the list taken; more to come
  Done,   // END LIST: the list is whole
  Error,  // an ERR reply (reader.error says which)
  Bad,    // a line that breaks the protocol or the bounds (reader.bad says why)
};

enum class NutListFault : uint8_t {
  None, Line, NotBegun, WrongList, WrongItem, TooMany, NameTooLong, ValueTooLong,
};
const char* NutListFaultText(NutListFault fault);

// Reads one list reply, line by line. For LIST UPS it notes whether the UPS
// it was started with is in the list; for LIST VAR it fills `target`.
struct NutListReader {
  NutListKind kind = NutListKind::Var;
  std::array<char, kNutNameStore> ups{};
  bool begun = false;
  bool found = false;          // LIST UPS: the UPS is listed
  int items = 0;
  NutError error = NutError::None;
  NutLineError lineError = NutLineError::None;
  NutListFault bad = NutListFault::None;
  NutVariableList* target = nullptr;
  NutNameFilter keep = nullptr;
  int lines = 0;               // the list's lines so far, kept or not
};

// `ups` must fit kNutNameStore (the caller checked it).
void StartNutList(NutListReader* reader, NutListKind kind, std::string_view ups,
                  NutVariableList* target, NutNameFilter keep = nullptr);
NutListStep FeedNutList(NutListReader* reader, std::string_view line);
// The same for a line already split (what SplitNutLine returned, and the
// words): one split serves the readers of several lists.
NutListStep FeedNutListWords(NutListReader* reader, NutLineError split, const NutWords& words);

// The request line for a list, with its line end; 0 when it does not fit.
std::size_t FormatNutListRequest(NutListKind kind, std::string_view ups, char* out,
                                 std::size_t size);
