// Within the SNMP data layer: name look-up shared by the identifier parser, the
// defs loader and the peer file.
#pragma once
#include <optional>
#include <string_view>

#include "snmp/snmp.h"

// The loaded object of that name, or null.
ObjectType* find_object(std::string_view name);
// The identifier of a standard root name ("internet", "enterprises",
// "sysName" ...), or nullopt.
std::optional<Oid> find_root(std::string_view name);
// Parses "word.arc.arc..." or "arc.arc..." (one optional leading dot).
std::optional<Oid> parse_oid_text(std::string_view text);
// Syntaxes of the defs file.
const Syntax* find_syntax(std::string_view name);
