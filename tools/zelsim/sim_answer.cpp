// How a simulated host answers one request datagram.
//
// Replies are filled in host order and converted with the daemon's own
// conversion table just before they leave, as a service on the daemon's host
// would do; so the module count and module index, which have no row in that
// table, travel in host order too.
#include <cstring>

#include "upslink/logon.h"
#include "upslink/message.h"
#include "upslink/tables.h"
#include "sim_core.h"
#include "sim_text.h"

namespace {

constexpr uint8_t kRefused = 1;  // the status of a request the host does not serve

struct CommandName {
  const char* name;
  uint8_t code;
};
// Both directions use this table: ParseSimCommand looks up names and SimCommandName looks up
// codes.
constexpr CommandName kCommandNames[] = {
    {"identity", CMD_UPS_IDENTITY},     {"status", CMD_STATUS_VECTOR},
    {"battery", CMD_BATTERY_DATA},      {"hostshutdown", CMD_HOST_SHUTDOWN},
    {"group", CMD_GROUP_HOST},          {"logon", CMD_LOGON},
    {"getdelay", CMD_GET_SHUTDOWN_DELAY}, {"setdelay", CMD_SET_SHUTDOWN_DELAY},
    {"modcount", CMD_MODULE_COUNT},     {"modrecord", CMD_MODULE_RECORD},
};

// memcpy rather than a pointer cast, because the fields lie at byte offsets that need not be
// aligned for their type.
void PutHostU16(uint8_t* p, uint16_t value) { std::memcpy(p, &value, sizeof value); }
void PutHostU32(uint8_t* p, uint32_t value) { std::memcpy(p, &value, sizeof value); }
uint16_t GetHostU16(const uint8_t* p) {
  uint16_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Writes only the length SimFieldLength gives and adds no terminator. The bytes after it keep the
// zeros that SimAnswerRequest put into the reply.
void PutField(uint8_t* p, const char* field, std::size_t size) {
  std::memcpy(p, field, SimFieldLength(field, size));
}

// Remembers what `show` reports about the request (data as they came).
void NoteRequest(SimHost& host, const uint8_t* wire, const uint8_t* request) {
  SimCounters& counters = host.counters;
  const uint8_t* payload = request + kLinkPayload;
  switch (request[kLinkCommand]) {
    case CMD_SET_SHUTDOWN_DELAY:
      counters.setdelay_seen = true;
      // Taken from `wire`, the datagram before conversion, whereas the other cases read the
      // converted copy.
      std::memcpy(counters.setdelay_bytes, wire + kLinkPayload, sizeof counters.setdelay_bytes);
      break;
    case CMD_LOGON: {
      uint8_t credential[kLogonCredentialSize];
      // Unscrambling works in place, so it is done on a copy and the request stays as it was for
      // BuildAnswer.
      std::memcpy(credential, payload, sizeof credential);
      UnscrambleCredential(credential);
      const std::size_t length = strnlen(reinterpret_cast<const char*>(credential),
                                         sizeof counters.logon_community - 1);
      // Clearing first removes the tail of a longer earlier name, and the length limit of one
      // below the array size leaves a terminating zero.
      std::memset(counters.logon_community, 0, sizeof counters.logon_community);
      std::memcpy(counters.logon_community, credential, length);
      counters.logon_seen = true;
      break;
    }
    case CMD_GROUP_HOST: counters.group_index_last = GetHostU16(payload); break;
    case CMD_MODULE_RECORD: counters.module_index_last = GetHostU16(payload); break;
    default: break;
  }
}

void BuildNodeRecord(const SimHost& host, uint8_t* record) {
  record[kNodeRole] = host.role;
  PutField(record + kNodeMemberName, host.member_name, sizeof host.member_name);
  PutField(record + kNodeAddress, host.record_address, sizeof host.record_address);
  PutField(record + kNodeServerAddress, host.server_address, sizeof host.server_address);
  record[kNodeHasBatteryData] = host.has_battery;
  record[kNodeHasShutdownDelay] = host.has_get_delay;
  record[kNodeCanSetShutdownDelay] = host.has_set_delay;
  record[kNodeHasModuleTable] = host.has_modules;
}

void BuildGroupEntry(const SimConfig& config, const SimHost& host, uint16_t index,
                     uint8_t* entry) {
  // The index is echoed even if the host lists no such entry; byte 2 then stays 0, and the status
  // is still success. A host's entries are one run in the shared array: with group_first 10 and
  // group_count 3 they are groups[10] to groups[12]. The first match wins.
  PutHostU16(entry, index);
  for (int i = 0; i < host.group_count; ++i) {
    const SimGroupEntry& listed = config.groups[host.group_first + i];
    if (listed.index != index) continue;
    entry[2] = 1;
    PutField(entry + 3, listed.name, sizeof listed.name);
    PutField(entry + 35, listed.address, sizeof listed.address);
    return;
  }
}

// Fills the payload of a success answer; returns the status to send.
uint8_t BuildAnswer(SimConfig& config, SimHost& host, const uint8_t* request,
                    uint8_t* payload) {
  const uint8_t* data = request + kLinkPayload;
  switch (request[kLinkCommand]) {
    case CMD_LOGON:
      BuildNodeRecord(host, payload);
      return 0;
    case CMD_GROUP_HOST:
      BuildGroupEntry(config, host, GetHostU16(data), payload);
      return 0;
    case CMD_UPS_IDENTITY:
      payload[66] = host.identity_present;
      PutField(payload + 67, host.identity, sizeof host.identity);
      return 0;
    case CMD_STATUS_VECTOR:
      std::memcpy(payload, host.status_bytes, sizeof host.status_bytes);
      // The 101 words fill payload bytes 100 to 503, the last one starting at 100 + 4 * 100 = 500.
      for (int i = 0; i < 101; ++i) PutHostU32(payload + 100 + 4 * i, host.status_words[i]);
      return 0;
    case CMD_BATTERY_DATA:
      if (!host.has_battery) return kRefused;
      payload[6] = host.battery_valid;
      PutHostU32(payload + 124, static_cast<uint32_t>(host.battery_value));
      return 0;
    case CMD_HOST_SHUTDOWN:
      PutHostU16(payload + 2, host.host_shutdown_minutes);
      return 0;
    case CMD_GET_SHUTDOWN_DELAY:
      if (!host.has_get_delay) return kRefused;
      payload[0] = host.delay_enabled;
      PutHostU16(payload + 2, host.delay_minutes);
      return 0;
    case CMD_SET_SHUTDOWN_DELAY:
      if (!host.has_set_delay) return kRefused;
      // The new values stay in the host, so a later CMD_GET_SHUTDOWN_DELAY returns them at the
      // same offsets. The answer itself has an all-zero payload.
      host.delay_enabled = data[0] != 0;
      host.delay_minutes = GetHostU16(data + 2);
      return 0;
    case CMD_MODULE_COUNT:
      if (!host.has_modules) return kRefused;
      PutHostU16(payload, static_cast<uint16_t>(host.module_count));
      return 0;
    case CMD_MODULE_RECORD: {
      const uint16_t index = GetHostU16(data);
      // A count above the listed modules makes the missing ones fail.
      if (!host.has_modules || index >= host.module_count || index >= host.module_lines)
        return kRefused;
      const SimModule& module = config.modules[host.module_first + index];
      PutHostU16(payload, index);
      // The record follows the two-byte index, so the kModule offsets count from payload byte 2.
      uint8_t* record = payload + 2;
      PutField(record + kModuleName, module.name, sizeof module.name);
      PutField(record + kModuleVersion, module.version, sizeof module.version);
      PutField(record + kModuleDate, module.date, sizeof module.date);
      PutField(record + kModulePurpose, module.purpose, sizeof module.purpose);
      return 0;
    }
    default:
      return kRefused;
  }
}

// Malformed answers, in a fixed cycle: too short to hold a header, a bare
// header, a short run of noise, a full message of noise under the request's
// command, a full message under another command, and an empty datagram.
int BuildGarbage(SimHost& host, uint8_t command, uint8_t* reply) {
  // The noise depends only on the sequence number, so a run can be repeated exactly. Unsigned
  // overflow wraps and is intended here.
  uint32_t seed = 0x9E3779B9u * (host.garbage_sequence + 1);
  for (int i = 0; i < kLinkMessageSize; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    reply[i] = static_cast<uint8_t>(seed >> 24);
  }
  // The counter moves on with each garbage answer: 0 to 5 go through the six forms, and 6 starts
  // again with the first.
  switch (host.garbage_sequence++ % 6) {
    case 0:
      reply[kLinkMarker] = kLinkMarkerByte;
      return 1;
    case 1:
      reply[kLinkMarker] = kLinkMarkerByte;
      reply[kLinkStatus] = 0;
      reply[kLinkCommand] = command;
      return 3;
    case 2:
      return 200;
    case 3:
      reply[kLinkMarker] = kLinkMarkerByte;
      reply[kLinkStatus] = 0;
      reply[kLinkCommand] = command;
      return kLinkMessageSize;
    case 4:
      reply[kLinkMarker] = kLinkMarkerByte;
      reply[kLinkStatus] = 0;
      // Flipping the top bit gives a different code for any command, for example 0xc1 for 0x41.
      reply[kLinkCommand] = static_cast<uint8_t>(command ^ 0x80);
      return kLinkMessageSize;
    default:
      return 0;
  }
}

}  // namespace

// Names are tried first, then a single capital letter standing for its character code, then a
// number up to 255. So "A" gives 65 and "7" gives 7; text that fits none of these gives -1.
int ParseSimCommand(const char* text) {
  for (const CommandName& entry : kCommandNames)
    if (std::strcmp(text, entry.name) == 0) return entry.code;
  if (text[0] >= 'A' && text[0] <= 'Z' && text[1] == '\0') return text[0];
  uint64_t number = 0;
  if (SimParseUnsigned(text, 255, &number)) return static_cast<int>(number);
  return -1;
}

const char* SimCommandName(int code) {
  for (const CommandName& entry : kCommandNames)
    if (entry.code == code) return entry.name;
  return nullptr;
}

// Returns the number of reply bytes, which may be 0, or -1 when nothing is to be sent.
int SimAnswerRequest(SimConfig& config, int hostIndex, const uint8_t* datagram,
                     std::size_t length, uint8_t reply[kLinkMessageSize]) {
  if (hostIndex < 0 || hostIndex >= config.host_count) return -1;
  SimHost& host = config.hosts[hostIndex];
  SimCounters& counters = host.counters;
  // The length test must come first, since a shorter datagram may not contain the marker.
  // Malformed datagrams are counted separately and never reach `requests`.
  if (length != kLinkMessageSize || datagram[kLinkMarker] != kLinkMarkerByte) {
    ++counters.malformed;
    return -1;
  }
  uint8_t request[kLinkMessageSize];
  // ConvertIPCMessage changes the message in place, and NoteRequest still needs the bytes as they
  // arrived.
  std::memcpy(request, datagram, sizeof request);
  ConvertIPCMessage(request);
  const uint8_t command = request[kLinkCommand];
  ++counters.per_command[command];
  ++counters.requests;
  NoteRequest(host, datagram, request);

  // Both checks follow the counting, so `show` reports requests to a host that stays silent or
  // sends garbage. Silent wins if both are set, and garbage leaves without conversion.
  if (host.silent) return -1;
  if (host.garbage) return BuildGarbage(host, command, reply);

  // The caller reuses its buffer, and the builders write only the fields they have, so old bytes
  // would otherwise go out in the gaps.
  std::memset(reply, 0, kLinkMessageSize);
  reply[kLinkMarker] = kLinkMarkerByte;
  reply[kLinkCommand] = command;
  uint8_t status = host.answer_status[command];
  // `status` was copied before the count goes down, so the last use still sends the override. With
  // a count of 2, two requests get it and the third is answered normally; a count of 0 keeps it in
  // force. BuildAnswer is skipped meanwhile, so an overridden set-delay changes nothing.
  if (status != 0) {
    // A counted override lapses after its last use.
    if (host.answer_remaining[command] != 0 && --host.answer_remaining[command] == 0)
      host.answer_status[command] = 0;
  } else {
    status = BuildAnswer(config, host, request, reply + kLinkPayload);
    if (status != 0) std::memset(reply + kLinkPayload, 0, kLinkPayloadSize);
  }
  reply[kLinkStatus] = status;
  ConvertIPCMessage(reply);
  return kLinkMessageSize;
}
