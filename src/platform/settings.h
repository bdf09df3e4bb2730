// The text settings file beside the program ("zelagent.conf"): values that
// must not be built into the program.
#pragma once
#include <cstdint>
#include <string_view>

struct Settings {
  char fallback_community[52];  // used when the community file names no write community
  uint8_t credential_index_key; // the two constants of the logon credential transform
  uint8_t credential_mask_key;
  char service_user[33];        // besides root, the user whose UPS service on this host is believed
  bool standard_ups_mib = true; // answer the standard UPS-MIB view beside vxlUps
  bool loaded;                  // the file was read
};

extern Settings DaemonSettings;

// Reads `key = value` lines ('#' comments). A missing or unreadable file, or
// a bad value, leaves the defaults: empty community, both keys 0, no service
// user, the standard UPS-MIB view on. Never prints
// a value. Returns true when the file was read.
bool LoadSettings(const char* path, Settings* out);

// A number as settings files write it: decimal, or hexadecimal with 0x; no
// sign; at most `max`. false for anything else.
bool ParseSettingNumber(std::string_view text, uint64_t max, uint64_t* out);
