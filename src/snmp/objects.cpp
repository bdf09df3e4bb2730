// The MIB objects of the defs file: loading, look-up by name and by
// identifier, the syntaxes' decode methods, and storing answers in bindings.
//
// Defs format, one object a line, "--" starts a comment:
//   name  parent.arc[.arc...]  [syntax  access  [status]]
// The parent is a standard root, an object defined on an earlier line, or a
// numeric identifier. Objects are kept sorted in MIB order, linked by next.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/input_file.h"
#include "snmp/objects.h"
#include "snmp/snmp.h"

namespace {

std::array<ObjectType, kMaxObjects> gObjects;
int gObjectCount = 0;

// Decoded values live only between a set method's decode and free calls.
constexpr int kDecodedPool = 8;
std::array<DecodedValue, kDecodedPool> gDecoded;
std::array<bool, kDecodedPool> gDecodedInUse{};

DecodedValue* TakeDecoded() {
  for (int i = 0; i < kDecodedPool; ++i) {
    if (!gDecodedInUse[i]) {
      gDecodedInUse[i] = true;
      gDecoded[i] = DecodedValue{};
      return &gDecoded[i];
    }
  }
  return nullptr;
}

void FreeDecoded(DecodedValue* value) {
  for (int i = 0; i < kDecodedPool; ++i) {
    if (value == &gDecoded[i]) gDecodedInUse[i] = false;
  }
}

// INTEGER objects here are 32-bit: a wider value is not of the syntax, so it
// cannot slip through a range check by truncation.
int DecodeInteger(const VarBind& binding, DecodedValue** out) {
  const Value& v = binding.value;
  if (v.tag != kTagInteger || v.integer < INT32_MIN || v.integer > INT32_MAX) return -1;
  DecodedValue* d = TakeDecoded();
  if (d == nullptr) return -1;
  d->integer = v.integer;
  *out = d;
  return 0;
}

// Octet syntaxes: the integer is the length, octets the binding's bytes.
int DecodeOctets(const VarBind& binding, DecodedValue** out) {
  const Value& v = binding.value;
  if (v.tag != kTagOctetString) return -1;
  DecodedValue* d = TakeDecoded();
  if (d == nullptr) return -1;
  d->integer = v.octets.len;
  d->octets = &binding.value.octets;
  *out = d;
  return 0;
}

constexpr Syntax kSyntaxes[] = {
    {"INTEGER", DecodeInteger, FreeDecoded},
    {"OctetString", DecodeOctets, FreeDecoded},
    {"DisplayString", DecodeOctets, FreeDecoded},
};

bool ParseAccess(std::string_view s, Access* out) {
  if (s == "read-only") *out = Access::ReadOnly;
  else if (s == "read-write") *out = Access::ReadWrite;
  else if (s == "write-only") *out = Access::WriteOnly;
  else if (s == "not-accessible") *out = Access::NotAccessible;
  else return false;
  return true;
}

bool ValidName(std::string_view s) {
  if (s.empty() || s.size() >= sizeof(ObjectType{}.name)) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s.front())) return false;
  for (char c : s) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
  }
  return true;
}

// Splits the line (comment removed) into at most max words; -1 when more.
int SplitWords(std::string_view line, std::string_view* words, int max) {
  if (std::size_t c = line.find("--"); c != std::string_view::npos) line = line.substr(0, c);
  int n = 0;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    if (i >= line.size()) break;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '\n') ++i;
    if (n == max) return -1;
    words[n++] = line.substr(start, i - start);
  }
  return n;
}

// One object line; false when it is malformed or the table is full.
bool AddObjectLine(std::string_view line) {
  std::string_view w[5];
  int n = SplitWords(line, w, 5);
  if (n == 0) return true;  // blank or comment
  if (n < 2 || n == 3 || n > 5) return false;
  if (gObjectCount >= kMaxObjects || !ValidName(w[0]) || find_object(w[0]) != nullptr) return false;
  // The identifier needs a parent and at least one arc of its own.
  if (w[1].find('.') == std::string_view::npos) return false;
  auto oid = parse_oid_text(w[1]);
  if (!oid) return false;
  ObjectType ot;
  std::memcpy(ot.name, w[0].data(), w[0].size());
  ot.oid = *oid;
  if (n >= 4) {
    if (w[2] != "Aggregate") {
      ot.syntax = find_syntax(w[2]);
      if (ot.syntax == nullptr) return false;
    }
    if (!ParseAccess(w[3], &ot.access)) return false;
  }
  for (int i = 0; i < gObjectCount; ++i) {
    if (oid_cmp(gObjects[i].oid, ot.oid) == 0) return false;  // two names for one identifier
  }
  gObjects[gObjectCount++] = ot;
  return true;
}

bool LoadObjects(std::FILE* f) {
  char line[1024];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::size_t len = std::strlen(line);
    if (len == sizeof line - 1 && line[len - 1] != '\n') return false;  // line too long
    if (!AddObjectLine(std::string_view(line, len))) return false;
  }
  return std::ferror(f) == 0;
}

// An object with other objects below it (the subtree root, a group, a table
// or its entry) names no instances of its own.
bool HasObjectsBelow(const ObjectType& ot) {
  return ot.next != nullptr && oid_is_prefix(ot.oid, ot.next->oid);
}

}  // namespace

const Syntax* find_syntax(std::string_view name) {
  for (const Syntax& s : kSyntaxes) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

ObjectType* find_object(std::string_view name) {
  for (int i = 0; i < gObjectCount; ++i) {
    if (name == gObjects[i].name) return &gObjects[i];
  }
  return nullptr;
}

namespace {

// The records past gObjectCount are always blank: only those in use are
// cleared, so the table's pages past the loaded objects are never touched.
void ForgetObjects() {
  std::fill(gObjects.begin(), gObjects.begin() + gObjectCount, ObjectType{});
  gObjectCount = 0;
}

}  // namespace

int readobjects(const char* path) {
  ForgetObjects();
  std::FILE* f = OpenInputFile(path);
  if (f == nullptr) return -1;
  bool ok = LoadObjects(f);
  std::fclose(f);
  if (!ok) {
    ForgetObjects();
    return -1;
  }
  std::sort(gObjects.begin(), gObjects.begin() + gObjectCount,
            [](const ObjectType& a, const ObjectType& b) { return oid_cmp(a.oid, b.oid) < 0; });
  for (int i = 0; i < gObjectCount; ++i)
    gObjects[i].next = i + 1 < gObjectCount ? &gObjects[i + 1] : nullptr;
  return 0;
}

ObjectType* text2obj(const char* name) {
  if (name == nullptr) return nullptr;
  return find_object(name);
}

ObjectType* first_object() { return gObjectCount > 0 ? &gObjects[0] : nullptr; }

// The instance holding the name: the object of the longest identifier that
// is a prefix of the name, among the objects with nothing below them. A name
// under an inner node but outside every object below it (a gap) is thus held
// by none, and a GET-NEXT moves on from next2inst, past the name, instead of
// walking back into the inner node's first child.
ObjectInstance* name2inst(const Oid& name) {
  static ObjectInstance instance;
  // The objects are sorted, a name's prefixes before it: a leaf object that
  // is a prefix of the name has nothing between itself and the name (all of
  // that would lie below it), so it can only be the last object not after
  // the name.
  const auto begin = gObjects.begin();
  const auto after = std::upper_bound(
      begin, begin + gObjectCount, name,
      [](const Oid& n, const ObjectType& ot) { return oid_cmp(n, ot.oid) < 0; });
  if (after == begin) return nullptr;
  ObjectType& best = *(after - 1);
  if (!oid_is_prefix(best.oid, name) || HasObjectsBelow(best)) return nullptr;
  instance.name = name;
  instance.ot = &best;
  return &instance;
}

// The first object after the name in MIB order (the objects are sorted).
ObjectInstance* next2inst(const Oid& name) {
  static ObjectInstance instance;
  const auto end = gObjects.begin() + gObjectCount;
  const auto after = std::upper_bound(
      gObjects.begin(), end, name,
      [](const Oid& n, const ObjectType& ot) { return oid_cmp(n, ot.oid) < 0; });
  if (after == end) return nullptr;
  instance.name = after->oid;
  instance.ot = &*after;
  return &instance;
}

int o_longword(ObjectInstance* oi, VarBind* v, int32_t value) {
  if (v == nullptr) return kGenErr;
  v->value.tag = kTagInteger;
  v->value.integer = value;
  v->value.octets.len = 0;
  v->value.oid.len = 0;
  return 0;
}

int o_string(ObjectInstance* oi, VarBind* v, const char* text, int length) {
  if (v == nullptr || length < 0 || static_cast<std::size_t>(length) > kMaxOctets ||
      (text == nullptr && length > 0))
    return kGenErr;
  v->value.tag = kTagOctetString;
  v->value.integer = 0;
  v->value.oid.len = 0;
  v->value.octets.len = static_cast<uint16_t>(length);
  if (length > 0) std::memcpy(v->value.octets.bytes.data(), text, static_cast<std::size_t>(length));
  return 0;
}
