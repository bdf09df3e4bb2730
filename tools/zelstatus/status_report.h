// zelstatus's reading of the daemon's status file (format in
// docs/OPERATIONS.md, "The status file") and its three ways of showing it: a
// report for a person, one JSON object, and the Prometheus text exposition.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

inline constexpr const char* kDefaultStatusFile = "/run/zelagent/status";

enum class FileState {
  Current,      // written by a running daemon within three poll cycles
  Stale,        // older than that
  DaemonGone,   // the daemon that wrote it no longer runs
  Missing,      // no file
  Unreadable,   // cannot be read, or not a status file of a known format
  NotBelieved,  // others than root (or the reader) could have written it
};

struct StatusReading {
  std::string path;
  FileState state = FileState::Missing;
  std::string reason;  // for every state but Current
  std::vector<std::pair<std::string, std::string>> entries;  // in file order
  int64_t now = 0;
  int64_t age = 0;             // seconds since it was written
  int64_t staleAfter = 0;      // seconds

  bool Has(const std::string& key) const;
  std::string Get(const std::string& key) const;  // empty when missing
  // A number, or false (missing, "unknown", "none", "off").
  bool Number(const std::string& key, double* out) const;
};

StatusReading ReadStatusFile(const char* path, int64_t now);

void PrintReport(std::FILE* out, const StatusReading& r);
void PrintJson(std::FILE* out, const StatusReading& r);
void PrintPrometheus(std::FILE* out, const StatusReading& r);
