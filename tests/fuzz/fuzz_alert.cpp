// The alert file is supplied by the installation and the machine name comes
// from the system: whatever the records and the name hold, selecting any
// message and filling in its variables stays inside the alarm text's store
// and ends.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "platform/paths.h"
#include "upslink/endpoints.h"
#include "monitor/alerts.h"
#include "monitor/ups_state.h"
#include "platform/platform_test_seam.h"
#include "monitor/monitor_test_seam.h"

namespace {

constexpr int kSelectStride = 32;

void CheckAlarmText() {
  Check(strnlen(UpsState.AlarmText, sizeof UpsState.AlarmText) < sizeof UpsState.AlarmText);
}

}  // namespace

// Input: one byte giving the machine name's length (taken modulo 52), two
// bytes of minutes, the name, then the alert file's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t nameLength = data[0] % sizeof MachineName;
  const int16_t minutes = static_cast<int16_t>(data[1] | data[2] << 8);
  data += 3;
  size -= 3;
  const size_t taken = nameLength < size ? nameLength : size;
  std::memset(MachineNameForTest(), 0, sizeof MachineNameForTest());
  std::memcpy(MachineNameForTest(), data, taken);
  MachineNameForTest()[sizeof MachineNameForTest() - 1] = '\0';
  data += taken;
  size -= taken;

  // At least one whole record, so the load never waits on a short file.
  static std::vector<uint8_t> file;  // kept between inputs: no allocation per input
  file.assign(data, data + size);
  if (file.size() < kAlertRecordSize) file.resize(kAlertRecordSize, 0);
  if (!WriteTempFile(file.data(), file.size())) return 0;
  std::snprintf(AlertCfgPathForTest(), sizeof AlertCfgPathForTest(), "%s", TempPath());

  std::memset(AlertTableForTest(), 0, sizeof AlertTableForTest());
  Check(LoadAlertMessages());
  Check(strnlen(UpsState.AlertMachineName, sizeof UpsState.AlertMachineName) <
        sizeof UpsState.AlertMachineName);
  UpsStateForTest().ShutdownMinutes = minutes;
  // Every 32nd message from an offset the input picks: each record is
  // reached across inputs, at a small part of the cost per input.
  for (int n = static_cast<uint16_t>(minutes) % kSelectStride; n < kAlertRecords; n += kSelectStride) {
    SelectAlertMessage(static_cast<uint16_t>(n));
    CheckAlarmText();
  }
  SelectAlertMessage(kAlertRecords);
  CheckAlarmText();
  SelectAlertMessage(UINT16_MAX);
  CheckAlarmText();

  // The fill-in on its own, in stores of several sizes (heap blocks of the
  // exact size), with the first record's bytes as the text.
  static const size_t kStores[] = {1, 9, 148, 384, 509, 600};
  for (size_t store : kStores) {
    std::vector<char> text(store, '\0');
    const size_t length = strnlen(reinterpret_cast<const char*>(file.data()), file.size());
    const size_t initial = length < store - 1 ? length : store - 1;
    std::memcpy(text.data(), file.data(), initial);
    FillAlertVariables(text.data(), store, minutes, minutes);
    const size_t filled = strnlen(text.data(), store);
    Check(filled < store);
    // No substitution makes a text of the bound's length or more.
    Check(filled < kReplaceBound || filled <= initial);
  }
  return 0;
}
