// GET and GET-NEXT of one binding over the object tables of every view, in
// MIB order, with SNMPv2 outcomes; a session maps them to its protocol.
#include <algorithm>
#include <array>

#include "agent/agent.h"

namespace {

constexpr AgentResult kValue{};
constexpr AgentResult Outcome(AgentOutcome outcome) { return AgentResult{kNoError, outcome}; }
constexpr AgentResult Failed(int status) { return AgentResult{status, AgentOutcome::Value}; }

// ---- the definitions file's objects ---------------------------------------------

AgentResult DefsGet(VarBind* v) {
  ObjectInstance* oi = name2inst(v->name);
  ObjectType* ot = oi != nullptr ? oi->ot : nullptr;
  if (ot == nullptr) return Outcome(AgentOutcome::NoSuchObject);
  // A group, a table or its entry: an object of ours, never an instance.
  if (ot->getfnx == nullptr || ot->access == Access::NotAccessible)
    return Outcome(AgentOutcome::NoSuchInstance);
  const VarBind original = *v;
  const int result = ot->getfnx(oi, v, AgentOperation::Get);
  if (result == kNoError) return kValue;
  *v = original;
  if (result == kNotHere || result == kNoSuchName) return Outcome(AgentOutcome::NoSuchInstance);
  return Failed(result);
}

// The first instance after the name among the definitions file's objects:
// kNoError, kNotHere past the last, or a request error.
int DefsNext(VarBind* v) {
  const Oid requested = v->name;
  ObjectInstance instance;
  ObjectInstance* oi = name2inst(requested);
  if (oi == nullptr) oi = next2inst(requested);
  ObjectType* ot = oi != nullptr ? oi->ot : nullptr;
  if (ot == nullptr) return kNotHere;
  bool walk = ot->getfnx == nullptr;
  for (;;) {
    if (walk) {
      // The next object in MIB order that has a get method and lies past
      // the requested name (a group or table named in the request has its
      // own members before the name).
      do {
        ot = ot->next;
      } while (ot != nullptr && (ot->getfnx == nullptr || oid_cmp(ot->oid, requested) < 0));
      if (ot == nullptr) return kNotHere;
      instance.name = ot->oid;
      instance.ot = ot;
      oi = &instance;
    }
    walk = true;
    if (ot->access == Access::NotAccessible) continue;
    const int result = ot->getfnx(oi, v, AgentOperation::GetNext);
    if (result == kNotHere) continue;
    return result == kNoSuchName ? kNotHere : result;
  }
}

// ---- a view with its own table ----------------------------------------------------

AgentResult OwnGet(AgentViewAnswer answer, VarBind* v) {
  const VarBind original = *v;
  const int result = answer(AgentOperation::Get, v);
  if (result == kNoError) return kValue;
  *v = original;
  if (result == kNoSuchInstanceHere) return Outcome(AgentOutcome::NoSuchInstance);
  if (result == kNoSuchName || result == kNotHere) return Outcome(AgentOutcome::NoSuchObject);
  return Failed(result);
}

// The started views by their roots, in MIB order.
int ViewsInOrder(std::array<int, kMaxAgentViews>* order) {
  const int count = std::min(AgentViewCount(), kMaxAgentViews);
  for (int i = 0; i < count; ++i) {
    int at = i;
    for (; at > 0 && oid_cmp(AgentViewRoot((*order)[at - 1]), AgentViewRoot(i)) > 0; --at)
      (*order)[at] = (*order)[at - 1];
    (*order)[at] = i;
  }
  return count;
}

}  // namespace

AgentResult AgentGetOne(VarBind* v) {
  if (const int view = AgentOwnTableView(v->name, false); view >= 0)
    return OwnGet(AgentViewOwnAnswer(view), v);
  return DefsGet(v);
}

AgentResult AgentNextOne(VarBind* v, bool include, const Oid* end) {
  const VarBind original = *v;
  auto beforeEnd = [end](const Oid& name) { return end == nullptr || oid_cmp(name, *end) < 0; };
  if (include) {
    const AgentResult exact = AgentGetOne(v);
    if (exact.status != kNoError || (exact.outcome == AgentOutcome::Value && beforeEnd(v->name)))
      return exact;
    *v = original;
  }
  std::array<int, kMaxAgentViews> order{};
  const int count = ViewsInOrder(&order);
  for (int k = 0; k < count; ++k) {
    const int view = order[k];
    const Oid& root = AgentViewRoot(view);
    if (!beforeEnd(root)) break;
    // A name past this view's subtree: the view has nothing after it.
    if (!oid_is_prefix(root, original.name) && oid_cmp(original.name, root) > 0) continue;
    VarBind w = original;
    if (oid_cmp(original.name, root) < 0) w.name = root;
    const AgentViewAnswer own = AgentViewOwnAnswer(view);
    const int result = own != nullptr ? own(AgentOperation::GetNext, &w) : DefsNext(&w);
    if (result == kNotHere) continue;
    if (result != kNoError) return Failed(result);
    if (!oid_is_prefix(root, w.name)) continue;  // past the view: the next one answers
    if (!beforeEnd(w.name)) break;
    *v = w;
    return kValue;
  }
  return Outcome(AgentOutcome::EndOfMibView);
}

// One path for every binding; the first request error ends the request.
AgentAnswer answer_get_bindings(const AgentRequest& request) {
  const bool next = request.operation == AgentOperation::GetNext;
  const int count = static_cast<int>(request.bindings.size());
  for (int position = 1; position <= count; ++position) {
    VarBind* v = &request.bindings[position - 1];
    const AgentResult r = next ? AgentNextOne(v) : AgentGetOne(v);
    if (r.status != kNoError) return AgentAnswer{r.status, position};
    if (static_cast<std::size_t>(position) <= request.outcomes.size())
      request.outcomes[position - 1] = r.outcome;
  }
  return AgentAnswer{};
}
