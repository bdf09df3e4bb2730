// Finding a write community of the local SNMP agent.
#pragma once
#include <cstdint>

inline constexpr const char* kCommunityFile = "/etc/netmgt/snmpd.comm";
extern const char (&AgentCommunity)[52];
extern const uint16_t& CommunityAddressKind;  // 0 none, 1 any, 2 loopback, 3 this host

bool FindWriteCommunity();                         // kCommunityFile, HostAddress
// The community to use when the file names none (from the settings file).
void UseFallbackCommunity(const char* community);
bool FindWriteCommunityIn(const char* path, const char* hostAddress);
