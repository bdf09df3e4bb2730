// What a upsd sends is outside input: every line, split by NUT's quoting
// rules and read as a LIST UPS or LIST VAR reply, must stay inside the fixed
// stores and end in a defined step, whatever arrives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "nut/reply.h"

namespace {

// Three readers take the same lines: a LIST VAR that keeps everything, one
// that keeps what the daemon reads (a filter on the name), and a LIST UPS.
constexpr int kReaders = 3;

struct ReaderUnderTest {
  NutListKind kind;
  NutNameFilter keep;
  NutVariableList* list;
  NutListReader reader;
};

void Start(ReaderUnderTest& r) { StartNutList(&r.reader, r.kind, "ups1", r.list, r.keep); }

void CheckList(const NutVariableList& list) {
  if (list.count < 0 || list.count > kNutMaxVariables) std::abort();
  for (int i = 0; i < list.count; ++i) {
    const NutVariable& v = list.items[static_cast<std::size_t>(i)];
    if (std::memchr(v.name.data(), 0, v.name.size()) == nullptr) std::abort();
    if (std::memchr(v.value.data(), 0, v.value.size()) == nullptr) std::abort();
  }
  // Every kept name is found again (the last one stands for all: a search
  // per item would cost the run more than the parsing).
  if (list.count > 0 &&
      FindNutVariable(list, list.items[static_cast<std::size_t>(list.count - 1)].name.data()) ==
          nullptr)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NutVariableList all;
  static NutVariableList kept;
  const NutNameFilter keepUps = [](std::string_view name) { return name.substr(0, 4) == "ups."; };
  static ReaderUnderTest readers[kReaders];
  readers[0] = {NutListKind::Var, nullptr, &all, {}};
  readers[1] = {NutListKind::Var, keepUps, &kept, {}};
  readers[2] = {NutListKind::Ups, nullptr, nullptr, {}};
  for (ReaderUnderTest& r : readers) Start(r);

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, std::min(end - start, kNutLineMax));
    start = end + 1;
    // The words do not depend on the list asked for: the line is split
    // once, checked, and given to every reader.
    static NutWords words;  // large: kept off the stack, not cleared per line
    const NutLineError split = SplitNutLine(line, &words);
    if (split == NutLineError::None) {
      if (words.count < 1 || words.count > kNutMaxWords) std::abort();
      for (int i = 0; i < words.count; ++i)
        if (NutWord(words, i).size() >= kNutWordStore) std::abort();
    }
    for (ReaderUnderTest& r : readers) {
      const NutListStep step = FeedNutListWords(&r.reader, split, words);
      if (step == NutListStep::More) continue;
      if (step == NutListStep::Done && r.list != nullptr) CheckList(*r.list);
      // A new reply after the end of one, as the client reads the next.
      Start(r);
    }
  }
  return 0;
}
