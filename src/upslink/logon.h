// Finding the UPS server, following redirections, enumerating the group.
#pragma once
#include <cstdint>

#include "upslink/message.h"

extern const int& LogonRole;
void ScrambleCredential(uint8_t field[kLogonCredentialSize]);
void UnscrambleCredential(uint8_t field[kLogonCredentialSize]);  // the service's inverse
int LogonToServer(const char* address);        // 0 or IPC_NOSERVER
int EnumerateGroupHosts(const char* serverAddress);
