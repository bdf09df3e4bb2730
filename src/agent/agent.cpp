// The agent core's entry points: the request dispatch, the views and the
// trap sender a session installs.
#include "agent/agent.h"

#include <array>
#include <cstring>
#include <optional>

#include "agent/mib.h"
#include "agent/set.h"
#include "agent/traps.h"
#include "agent/ups_mib.h"
#include "monitor/analysis.h"
#include "platform/input_file.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "snmp/oids.h"

namespace {

constexpr AgentView kUpsView{kUpsSubtreeName, bind_ups_objects};

struct ViewTable {
  std::array<AgentView, kMaxAgentViews> views{kUpsView};
  std::array<Oid, kMaxAgentViews> roots{};
  int count = 1;    // registered
  int started = 0;  // roots looked up
};
ViewTable Views;

AgentTrapSender TrapSender = nullptr;

}  // namespace

AgentAnswer AnswerAgentRequest(const AgentRequest& request) {
  switch (request.operation) {
    case AgentOperation::Get:
    case AgentOperation::GetNext:
      return answer_get_bindings(request);
    case AgentOperation::SetTest:
    case AgentOperation::SetApply:
    case AgentOperation::Rollback:
    case AgentOperation::Commit:
      return answer_set_pdu(request.operation, request.bindings);
  }
  return AgentAnswer{kGenErr, 0};
}

bool RegisterAgentView(const AgentView& view) {
  if (Views.count >= kMaxAgentViews || view.root == nullptr) return false;
  for (int i = 0; i < Views.count; ++i)
    if (std::strcmp(Views.views[i].root, view.root) == 0) return false;
  Views.views[Views.count++] = view;
  return true;
}

AgentStart StartAgentCore(const char* defsPath, const char** failedRoot) {
  Views.started = 0;
  if (readobjects(defsPath) == -1) return AgentStart::NoDefinitions;
  for (int i = 0; i < Views.count; ++i) {
    const AgentView& view = Views.views[i];
    std::optional<Oid> root;
    if (view.answer != nullptr) {
      root = make_obj_id_from_dot(view.root);
    } else if (const ObjectType* ot = text2obj(view.root); ot != nullptr) {
      root = ot->oid;
    }
    if (!root) {
      if (failedRoot != nullptr) *failedRoot = view.root;
      return AgentStart::NoRoot;
    }
    Views.roots[i] = *root;
    Views.started = i + 1;
  }
  for (int i = 0; i < Views.count; ++i)
    if (Views.views[i].bind != nullptr) Views.views[i].bind();
  SetAnalysisTrapSink(send_ups_trap);
  return AgentStart::Started;
}

int AgentViewCount() { return Views.started; }

const Oid& AgentViewRoot(int i) { return Views.roots[i]; }

AgentViewAnswer AgentViewOwnAnswer(int i) { return Views.views[i].answer; }

const char* AgentViewName(int i) {
  return Views.views[i].name != nullptr ? Views.views[i].name : Views.views[i].root;
}

int AgentOwnTableView(const Oid& name, bool next) {
  for (int i = 0; i < Views.started; ++i) {
    if (Views.views[i].answer == nullptr) continue;
    const Oid& root = Views.roots[i];
    if (oid_is_prefix(root, name)) return i;
    if (!next || oid_cmp(name, root) > 0) continue;
    const ObjectInstance* after = next2inst(name);
    if (after == nullptr || oid_cmp(after->ot->oid, root) > 0) return i;
  }
  return -1;
}

void SetAgentTrapSender(AgentTrapSender sender) { TrapSender = sender; }

AgentNotification AgentNotificationOf(const AgentTrap& trap) {
  AgentNotification n;
  n.bindings = trap.bindings;
  const bool own = trap.enterprise == nullptr;
  n.enterprise = own ? (Views.started > 0 ? Views.roots[0] : Oid{}) : *trap.enterprise;
  n.has_enterprise = own || trap.generic != kGenericEnterpriseSpecific;
  n.own_identity = own;
  auto append = [&n](uint32_t arc) {
    if (n.trap_oid.len < kMaxOidArcs) n.trap_oid.arcs[n.trap_oid.len++] = arc;
  };
  if (trap.generic == kGenericEnterpriseSpecific) {
    n.trap_oid = n.enterprise;
    if (own) append(kEnterpriseTrapArc);
    append(static_cast<uint32_t>(trap.specific));
  } else {
    static const Oid traps = *make_obj_id_from_dot(kSnmpTrapsOid);
    n.trap_oid = traps;
    append(static_cast<uint32_t>(trap.generic) + kSnmpTrapsGenericOffset);
  }
  return n;
}

int SendAgentTrap(const AgentTrap& trap) {
  return TrapSender != nullptr ? TrapSender(AgentNotificationOf(trap)) : -1;
}

void ResetAgentCore() {
  Views = ViewTable{};
  TrapSender = nullptr;
  ResetAgentSet();
}

void StartSessionAgentCore(const char* defsPath) {
  if (DaemonSettings.standard_ups_mib) EnableStandardUpsView();
  const char* missingRoot = "";
  switch (StartAgentCore(defsPath, &missingRoot)) {
    case AgentStart::Started: return;
    case AgentStart::NoDefinitions:
      // The open's reason when the file was there but refused.
      if (InputFileRefused())
        FatalExit("cannot load the MIB definitions %s", LastInputFileProblem().text);
      FatalExit("cannot load the MIB definitions %s", defsPath);
    case AgentStart::NoRoot:
      FatalExit("no %s object in the MIB definitions %s", missingRoot, defsPath);
  }
}
