// Shared helpers of the simulator tests.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sim_core.h"

// Parses a configuration the test expects to be valid (port 3069).
inline std::unique_ptr<SimConfig> SimParseOrFail(const char* text) {
  auto config = std::make_unique<SimConfig>();
  char error[256];
  const bool ok = ParseSimConfig(text, 3069, config.get(), error, sizeof error);
  EXPECT_TRUE(ok) << error;
  return config;
}

// The error text of a configuration the test expects to be refused.
inline std::string SimConfigError(const char* text) {
  auto config = std::make_unique<SimConfig>();
  char error[256];
  if (ParseSimConfig(text, 3069, config.get(), error, sizeof error)) return "accepted";
  return error;
}

inline uint16_t SimWireU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline int32_t SimWireI32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 |
                              static_cast<uint32_t>(p[3]) << 24);
}

// A request datagram as the daemon sends it.
inline std::array<uint8_t, 512> SimRequest(uint8_t command, const uint8_t* data = nullptr,
                                           std::size_t size = 0) {
  std::array<uint8_t, 512> m{};
  m[0] = 0xFE;
  m[2] = command;
  if (size > 0) std::memcpy(m.data() + 3, data, size);
  return m;
}

// One exchange with host `host`; the reply's length, -1 for none.
inline int SimExchange(SimConfig& config, int host, const std::array<uint8_t, 512>& request,
                       std::array<uint8_t, 512>& reply) {
  reply.fill(0xCC);
  return SimAnswerRequest(config, host, request.data(), request.size(), reply.data());
}

// One control line; the answer text.
inline std::string SimRun(SimConfig& config, const char* line) {
  static SimControlResult result;
  SimControl(config, line, &result);
  return std::string(result.text, result.length);
}

// The value of key=... in a control answer; "<missing>" when absent.
inline std::string SimValue(const std::string& answer, const std::string& key) {
  const std::string needle = "\n" + key + "=";
  const std::size_t at = answer.find(needle);
  if (at == std::string::npos) return "<missing>";
  const std::size_t start = at + needle.size();
  return answer.substr(start, answer.find('\n', start) - start);
}
