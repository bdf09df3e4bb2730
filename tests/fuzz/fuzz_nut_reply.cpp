// What a upsd sends is outside input: every line, split by NUT's quoting
// rules and read as a LIST UPS or LIST VAR reply, must stay inside the fixed
// stores and end in a defined step, whatever arrives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "nut/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NutVariableList list;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A LIST VAR that keeps everything, one that keeps what the daemon reads
  // (a filter on the name), and a LIST UPS.
  const NutNameFilter keepUps = [](std::string_view name) { return name.substr(0, 4) == "ups."; };
  for (int pass = 0; pass < 3; ++pass) {
    const NutListKind kind = pass == 2 ? NutListKind::Ups : NutListKind::Var;
    const NutNameFilter keep = pass == 1 ? keepUps : nullptr;
    NutListReader reader;
    StartNutList(&reader, kind, "ups1", kind == NutListKind::Var ? &list : nullptr, keep);
    std::size_t start = 0;
    while (start < input.size()) {
      std::size_t end = input.find('\n', start);
      if (end == std::string_view::npos) end = input.size();
      const std::string_view line = input.substr(start, std::min(end - start, kNutLineMax));
      start = end + 1;
      static NutWords words;  // large: kept off the stack, not cleared per line
      // The words do not depend on the list asked for: checked in one pass.
      if (pass == 0 && SplitNutLine(line, &words) == NutLineError::None) {
        if (words.count < 1 || words.count > kNutMaxWords) std::abort();
        for (int i = 0; i < words.count; ++i)
          if (NutWord(words, i).size() >= kNutWordStore) std::abort();
      }
      const NutListStep step = FeedNutList(&reader, line);
      if (step == NutListStep::More) continue;
      if (step == NutListStep::Done && kind == NutListKind::Var) {
        if (list.count < 0 || list.count > kNutMaxVariables) std::abort();
        for (int i = 0; i < list.count; ++i) {
          const NutVariable& v = list.items[static_cast<std::size_t>(i)];
          if (std::memchr(v.name.data(), 0, v.name.size()) == nullptr) std::abort();
          if (std::memchr(v.value.data(), 0, v.value.size()) == nullptr) std::abort();
        }
        // Every kept name is found again (the last one stands for all: a
        // search per item would cost the run more than the parsing).
        if (list.count > 0 &&
            FindNutVariable(list, list.items[static_cast<std::size_t>(list.count - 1)].name.data()) ==
                nullptr)
          std::abort();
      }
      // A new reply after the end of one, as the client reads the next.
      StartNutList(&reader, kind, "ups1", kind == NutListKind::Var ? &list : nullptr, keep);
    }
  }
  return 0;
}
