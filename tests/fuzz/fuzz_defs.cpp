// The defs loader on arbitrary files. A file that loads must give a table in
// strictly ascending MIB order whose look-ups agree with it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"
#include "smux/codec/smux_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* path = TempPath();
  if (!WriteTempFile(data, size)) return 0;
  if (readobjects(path) != 0) {
    Check(first_object() == nullptr);
    return 0;
  }
  int count = 0;
  for (ObjectType* ot = first_object(); ot != nullptr; ot = ot->next) {
    Check(++count <= kMaxObjects);
    if (ot->next != nullptr) Check(oid_cmp(ot->oid, ot->next->oid) < 0);
    Check(text2obj(ot->name) == ot);
    auto byName = make_obj_id_from_dot(ot->name);
    Check(byName && oid_cmp(*byName, ot->oid) == 0);
    // Only objects with nothing below them hold instances, so a walk that
    // goes on from the holder's next object always moves past the name.
    bool inner = ot->next != nullptr && oid_is_prefix(ot->oid, ot->next->oid);
    ObjectInstance* oi = name2inst(ot->oid);
    Check(inner ? oi == nullptr : oi != nullptr && oi->ot == ot);
    if (auto inst = oid_extend(ot->oid, 1)) {
      oi = name2inst(*inst);
      if (!inner) Check(oi != nullptr && oi->ot == ot);
      if (oi != nullptr) Check(oid_is_prefix(oi->ot->oid, *inst) && (oi->ot->next == nullptr ||
                                                                      oid_cmp(oi->ot->next->oid, *inst) > 0));
      oi = next2inst(*inst);
      Check(oi == nullptr || oid_cmp(oi->ot->oid, *inst) > 0);
    }
    oi = next2inst(ot->oid);
    Check(oi == nullptr ? ot->next == nullptr : oi->ot == ot->next);
  }
  return 0;
}
