// Logging on to the UPS service: the credential, the server and redirection
// exchange, and the enumeration of the group's hosts.
#include "ipc/logon.h"

#include "core/settings.h"

int LogonRole = 1;

// Each byte has (position XOR index key) subtracted, then is XORed with the
// mask key. The keys come from the settings file, shared with the service.
void ScrambleCredential(uint8_t field[50]) {
  const uint8_t indexKey = DaemonSettings.credential_index_key;
  const uint8_t maskKey = DaemonSettings.credential_mask_key;
  for (int i = 0; i < 50; ++i) {
    uint8_t offset = static_cast<uint8_t>(i ^ indexKey);
    field[i] = static_cast<uint8_t>(static_cast<uint8_t>(field[i] - offset) ^ maskKey);
  }
}

void UnscrambleCredential(uint8_t field[50]) {
  const uint8_t indexKey = DaemonSettings.credential_index_key;
  const uint8_t maskKey = DaemonSettings.credential_mask_key;
  for (int i = 0; i < 50; ++i) {
    uint8_t offset = static_cast<uint8_t>(i ^ indexKey);
    field[i] = static_cast<uint8_t>(static_cast<uint8_t>(field[i] ^ maskKey) + offset);
  }
}
