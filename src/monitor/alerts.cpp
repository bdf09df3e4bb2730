// Alert messages: the alert file, its change check, the selection of a
// message and the filling in of its variables.
#include "monitor/alerts.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <time.h>

#include "platform/host_identity.h"
#include "platform/input_file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/records.h"
#include "monitor/events.h"
#include "monitor/ups_state.h"
#include "monitor/monitor_store.h"

namespace {

uint8_t TheAlertTable[kAlertRecords][kAlertRecordSize] = {};
bool TheAlertMessagesLoaded = false;
char TheAlertFileTime[32] = {};

}  // namespace

const uint8_t (&AlertTable)[kAlertRecords][kAlertRecordSize] = TheAlertTable;
const bool& AlertMessagesLoaded = TheAlertMessagesLoaded;
const char (&AlertFileTime)[32] = TheAlertFileTime;

uint8_t (&AlertTableForTest())[kAlertRecords][kAlertRecordSize] { return TheAlertTable; }
bool& AlertMessagesLoadedForTest() { return TheAlertMessagesLoaded; }
char (&AlertFileTimeForTest())[32] { return TheAlertFileTime; }

namespace {

// Copies at most store-1 characters of src and terminates the copy.
void CopyBounded(char* dst, std::size_t store, const char* src) {
  std::size_t n = 0;
  while (n + 1 < store && src[n] != '\0') {
    dst[n] = src[n];
    ++n;
  }
  dst[n] = '\0';
}

}  // namespace

bool LoadAlertMessages() {
  CopyBounded(UpsStateStore().AlertMachineName, sizeof UpsStateStore().AlertMachineName, MachineName);
  std::size_t read = 0;
  if (ReadRecords(AlertCfgPath, TheAlertTable, 0, SEEK_SET, kAlertRecords, kAlertRecordSize,
                  &read) == kRecordOk)
    return true;
  if (InputFileRefused()) FatalExit("alert texts: %s", LastInputFileProblem().text);
  return false;
}

// Compared as ctime texts, to the second; a file we cannot stat never counts
// as changed, so the messages loaded before stay in use.
int AlertFileChanged() {
  struct stat st {};
  if (stat(AlertCfgPath, &st) != 0) return 0;
  char text[sizeof AlertFileTime] = {};
  if (ctime_r(&st.st_mtime, text) == nullptr) return 0;
  if (std::strcmp(text, AlertFileTime) == 0) return 0;
  CopyBounded(TheAlertFileTime, sizeof TheAlertFileTime, text);
  return 1;
}

void SelectAlertMessage(uint16_t number) {
  char* text = UpsStateStore().AlarmText;
  std::size_t n = 0;
  if (number < kAlertRecords) {
    const uint8_t* record = AlertTable[number];
    // A record without a NUL stops at its last text character.
    while (n < kAlertRecordSize - 1 && record[n] != 0) {
      text[n] = static_cast<char>(record[n]);
      ++n;
    }
  }
  text[n] = '\0';
  FillAlertVariables(text, sizeof UpsState.AlarmText, number,
                     static_cast<int16_t>(UpsState.ShutdownMinutes));
}

void FillAlertVariables(char* text, std::size_t store, int number, int16_t minutes) {
  char value[32];
  std::snprintf(value, sizeof value, "%d", number);
  ReplaceVariable(text, store, "$MSGNUM", value);
  ReplaceVariable(text, store, "$MESSAGE", "");  // the variable is removed
  ReplaceVariable(text, store, "$MACHINE", UpsState.AlertMachineName);
  if (minutes >= 1)
    std::snprintf(value, sizeof value, "%d", minutes);
  else
    std::snprintf(value, sizeof value, "999");
  ReplaceVariable(text, store, "$MINUTES", value);
  ReplaceVariable(text, store, "$RET", "\r");
  ReplaceVariable(text, store, "$WAIT", "\n");
}

// Replaces from the left, searching from the start each time. A replacement
// that would reach the bound, or not fit the store, is not made, and neither
// is any after it. A value equal to its variable would change nothing and
// never end, so it stops too.
void ReplaceVariable(char* text, std::size_t store, const char* variable, const char* value) {
  const std::size_t varLen = std::strlen(variable);
  const std::size_t valueLen = std::strlen(value);
  if (varLen == 0 || std::strcmp(variable, value) == 0) return;
  for (;;) {
    char* at = std::strstr(text, variable);
    if (at == nullptr) return;
    const std::size_t textLen = std::strlen(text);
    const std::size_t newLen = textLen + valueLen - varLen;
    if (newLen >= kReplaceBound || newLen >= store) return;
    const std::size_t tail = textLen - static_cast<std::size_t>(at - text) - varLen;
    std::memmove(at + valueLen, at + varLen, tail + 1);  // with the NUL
    std::memcpy(at, value, valueLen);
  }
}

void CheckAlertMessages() {
  const bool stamped = AlertFileTime[0] != '\0';  // the first check only takes the file's time
  if (AlertMessagesLoaded && AlertFileChanged() == 0) return;
  const bool loaded = LoadAlertMessages();
  if (!AlertMessagesLoaded || stamped) NoteAlertFile(loaded, AlertMessagesLoaded);
  if (loaded) TheAlertMessagesLoaded = true;
}
