// Finding the UPS server, following redirections, enumerating the group.
#pragma once
#include <cstdint>

extern int LogonRole;
void ScrambleCredential(uint8_t field[50]);
void UnscrambleCredential(uint8_t field[50]);  // the service's inverse
int LogonToServer(const char* address);        // 0 or IPC_NOSERVER
int EnumerateGroupHosts(const char* serverAddress);
