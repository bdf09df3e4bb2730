// The readable form of the alert file: one numbered message a line.
//   NUMBER: text
// '#' starts a comment line, blank lines are ignored, blanks around the text
// are dropped. Escapes in the text: \\ \r \n \t and \xHH.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "monitor/alerts.h"

using AlertRecords = uint8_t[kAlertRecords][kAlertRecordSize];

struct AlertSourceError {
  int line = 0;          // 1-based line of the fault
  std::string message;   // what is wrong, without the line number
};

// Fills `table` (zeroed first) from the source text. false on the first
// fault, described in `error`.
bool CompileAlertSource(std::string_view source, AlertRecords& table, AlertSourceError& error);

// The first `records` records as source text; empty messages are left out.
std::string FormatAlertRecords(const AlertRecords& table, std::size_t records);
