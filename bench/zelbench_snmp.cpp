// zelbench_snmp: a persistent SNMP v2c client that measures how fast the
// local agent answers.
//
//   zelbench_snmp get [OPTIONS] SECONDS OID...
//       sends GETs back to back for SECONDS, one OID per request, the OIDs
//       taken in turn (interleaved); prints one line per OID:
//         get oid=OID count=N errors=E p50_us=.. p99_us=.. max_us=..
//   zelbench_snmp walk [OPTIONS] REPEAT ROOT [COUNT [ROOT COUNT]...]
//       walks ROOT with GET-NEXT, REPEAT times, stopping after COUNT
//       objects (0: at the end of the subtree); with several roots, one
//       walk of each in turn, REPEAT rounds (so that a change of the
//       machine's load falls on all of them alike); prints per root
//         walk root=ROOT objects=N repeat=R p50_us=.. min_us=.. max_us=.. next=OID
//       where next is the first name after the last object walked.
// OPTIONS: -h HOST (default 127.0.0.1:161), -c COMMUNITY (default public),
//          -t TIMEOUT_MS (default 2000), -o FILE (get: every sample as a line
//          "START_US OID_NUMBER LATENCY_US", start counted from the first),
//          -n COUNT (get: stop after COUNT requests, if SECONDS end no sooner),
//          -i MICROSECONDS (get: pause between the answer and the next request).
// Exit status: 0 done, 1 a request failed (walk) or no answer at all, 2 usage.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  const char* host = "127.0.0.1:161";
  const char* community = "public";
  long timeout_ms = 2000;
  const char* samples_path = nullptr;
  long max_requests = 0;  // 0: no limit
  long interval_us = 0;
};

struct Oid {
  oid arcs[MAX_OID_LEN];
  size_t length = 0;
  std::string text;
};

int Usage() {
  std::fputs("usage: zelbench_snmp get [-h HOST] [-c COMMUNITY] [-t MS] [-o FILE] [-n COUNT]\n"
             "                         [-i MICROSECONDS] SECONDS OID...\n"
             "       zelbench_snmp walk [-h HOST] [-c COMMUNITY] [-t MS] REPEAT ROOT [COUNT [ROOT COUNT]...]\n",
             stderr);
  return 2;
}

bool ParseOid(const char* text, Oid* out) {
  out->length = MAX_OID_LEN;
  if (read_objid(text, out->arcs, &out->length) == 0) return false;
  out->text = text;
  return true;
}

std::string OidText(const oid* arcs, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += '.';
    text += std::to_string(arcs[i]);
  }
  return text;
}

void* OpenSession(const Options& options) {
  netsnmp_session settings;
  snmp_sess_init(&settings);
  settings.version = SNMP_VERSION_2c;
  settings.peername = const_cast<char*>(options.host);
  settings.community = reinterpret_cast<u_char*>(const_cast<char*>(options.community));
  settings.community_len = std::strlen(options.community);
  settings.timeout = options.timeout_ms * 1000;
  settings.retries = 0;
  void* session = snmp_sess_open(&settings);
  if (session == nullptr) snmp_perror("zelbench_snmp: snmp_sess_open");
  return session;
}

// One request of one binding; the answer PDU (to be freed) or null on a
// time-out or an error status. *exception is set for a v2 exception value.
netsnmp_pdu* Request(void* session, int command, const oid* arcs, size_t length,
                     bool* exception) {
  netsnmp_pdu* pdu = snmp_pdu_create(command);
  snmp_add_null_var(pdu, arcs, length);
  netsnmp_pdu* response = nullptr;
  const int status = snmp_sess_synch_response(session, pdu, &response);
  *exception = false;
  if (status != STAT_SUCCESS || response == nullptr) {
    if (response != nullptr) snmp_free_pdu(response);
    return nullptr;
  }
  if (response->errstat != SNMP_ERR_NOERROR || response->variables == nullptr) {
    snmp_free_pdu(response);
    return nullptr;
  }
  const u_char type = response->variables->type;
  *exception = type == SNMP_NOSUCHOBJECT || type == SNMP_NOSUCHINSTANCE ||
               type == SNMP_ENDOFMIBVIEW;
  return response;
}

long Micros(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Nearest-rank percentile of sorted samples.
long Percentile(const std::vector<long>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
  if (rank < 1) rank = 1;
  if (rank > sorted.size()) rank = sorted.size();
  return sorted[rank - 1];
}

int RunGet(const Options& options, double seconds, const std::vector<Oid>& oids) {
  void* session = OpenSession(options);
  if (session == nullptr) return 1;
  std::vector<std::vector<long>> samples(oids.size());
  std::vector<long> errors(oids.size(), 0);
  for (auto& s : samples) s.reserve(200000);
  std::FILE* dump = nullptr;
  if (options.samples_path != nullptr &&
      (dump = std::fopen(options.samples_path, "w")) == nullptr) {
    std::perror(options.samples_path);
    snmp_sess_close(session);
    return 1;
  }
  const auto first = Clock::now();
  const auto end = first + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(seconds));
  size_t next = 0;
  long sent = 0;
  while (Clock::now() < end && (options.max_requests == 0 || sent++ < options.max_requests)) {
    const Oid& target = oids[next];
    bool exception = false;
    const auto start = Clock::now();
    netsnmp_pdu* response = Request(session, SNMP_MSG_GET, target.arcs, target.length,
                                    &exception);
    const long took = Micros(Clock::now() - start);
    samples[next].push_back(took);
    if (dump != nullptr) std::fprintf(dump, "%ld %zu %ld\n", Micros(start - first), next, took);
    if (response == nullptr || exception) ++errors[next];
    if (response != nullptr) snmp_free_pdu(response);
    next = (next + 1) % oids.size();
    if (options.interval_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(options.interval_us));
  }
  snmp_sess_close(session);
  if (dump != nullptr) std::fclose(dump);
  bool any = false;
  for (size_t i = 0; i < oids.size(); ++i) {
    std::vector<long>& s = samples[i];
    std::sort(s.begin(), s.end());
    any = any || static_cast<long>(s.size()) > errors[i];
    std::printf("get oid=%s count=%zu errors=%ld p50_us=%ld p99_us=%ld max_us=%ld\n",
                oids[i].text.c_str(), s.size(), errors[i], Percentile(s, 0.50),
                Percentile(s, 0.99), s.empty() ? 0L : s.back());
  }
  return any ? 0 : 1;
}

bool InSubtree(const Oid& root, const oid* arcs, size_t length) {
  return length > root.length &&
         std::memcmp(arcs, root.arcs, root.length * sizeof(oid)) == 0;
}

struct Walk {
  Oid root;
  long limit = 0;  // 0: the whole subtree
  std::vector<long> times;
  long objects = -1;
  std::string after = "none";
};

// One walk of w; false when a request failed.
bool WalkOnce(void* session, Walk& w, bool first) {
  const Oid& root = w.root;
  oid name[MAX_OID_LEN];
  size_t length = root.length;
  std::memcpy(name, root.arcs, length * sizeof(oid));
  long walked = 0;
  const auto start = Clock::now();
  for (;;) {
    bool exception = false;
    netsnmp_pdu* response = Request(session, SNMP_MSG_GETNEXT, name, length, &exception);
    if (response == nullptr) {
      std::fprintf(stderr, "zelbench_snmp: walk of %s failed after %ld objects\n",
                   root.text.c_str(), walked);
      return false;
    }
    const netsnmp_variable_list* v = response->variables;
    const bool inside = !exception && InSubtree(root, v->name, v->name_length);
    if (inside && (w.limit == 0 || walked < w.limit)) {
      length = std::min(v->name_length, static_cast<size_t>(MAX_OID_LEN));
      std::memcpy(name, v->name, length * sizeof(oid));
      ++walked;
      snmp_free_pdu(response);
      continue;
    }
    if (first) w.after = exception ? "end" : OidText(v->name, v->name_length);
    snmp_free_pdu(response);
    break;
  }
  w.times.push_back(Micros(Clock::now() - start));
  if (w.objects >= 0 && walked != w.objects)
    std::fprintf(stderr, "zelbench_snmp: a walk of %s found %ld objects, the first %ld\n",
                 root.text.c_str(), walked, w.objects);
  w.objects = walked;
  return true;
}

int RunWalk(const Options& options, int repeat, std::vector<Walk>& walks) {
  void* session = OpenSession(options);
  if (session == nullptr) return 1;
  for (int r = 0; r < repeat; ++r) {
    for (Walk& w : walks) {
      if (!WalkOnce(session, w, r == 0)) {
        snmp_sess_close(session);
        return 1;
      }
    }
  }
  snmp_sess_close(session);
  for (Walk& w : walks) {
    std::sort(w.times.begin(), w.times.end());
    std::printf("walk root=%s objects=%ld repeat=%d p50_us=%ld min_us=%ld max_us=%ld next=%s\n",
                w.root.text.c_str(), w.objects, repeat, Percentile(w.times, 0.50), w.times.front(),
                w.times.back(), w.after.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  Options options;
  int i = 2;
  for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1] != '\0' && argv[i][2] == '\0'; i += 2) {
    switch (argv[i][1]) {
      case 'h': options.host = argv[i + 1]; break;
      case 'c': options.community = argv[i + 1]; break;
      case 't': options.timeout_ms = std::atol(argv[i + 1]); break;
      case 'o': options.samples_path = argv[i + 1]; break;
      case 'n': options.max_requests = std::atol(argv[i + 1]); break;
      case 'i': options.interval_us = std::atol(argv[i + 1]); break;
      default: return Usage();
    }
  }
  // Numeric names only: no MIB modules to read, no configuration to look for.
  setenv("MIBS", "", 1);
  setenv("MIBDIRS", "", 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  init_snmp("zelbench_snmp");

  if (mode == "get" && argc - i >= 2) {
    const double seconds = std::atof(argv[i]);
    std::vector<Oid> oids(static_cast<size_t>(argc - i - 1));
    for (size_t k = 0; k < oids.size(); ++k)
      if (!ParseOid(argv[i + 1 + static_cast<int>(k)], &oids[k])) return Usage();
    if (seconds <= 0) return Usage();
    return RunGet(options, seconds, oids);
  }
  // REPEAT ROOT, or REPEAT and pairs of ROOT COUNT.
  if (mode == "walk" && (argc - i == 2 || (argc - i >= 3 && (argc - i) % 2 == 1))) {
    const int repeat = std::atoi(argv[i]);
    if (repeat < 1) return Usage();
    std::vector<Walk> walks;
    for (int k = i + 1; k < argc; k += 2) {
      Walk& w = walks.emplace_back();
      if (!ParseOid(argv[k], &w.root)) return Usage();
      w.limit = k + 1 < argc ? std::atol(argv[k + 1]) : 0;
    }
    return RunWalk(options, repeat, walks);
  }
  return Usage();
}
