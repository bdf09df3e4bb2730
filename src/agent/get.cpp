// GET and GET-NEXT over the object table of every view, in MIB order.
#include <algorithm>

#include "agent/agent.h"

AgentAnswer answer_get_pdu(AgentOperation operation, std::span<VarBind> bindings) {
  const bool next = operation == AgentOperation::GetNext;
  AgentAnswer answer;
  const int count = static_cast<int>(bindings.size());
  for (int position = 1; position <= count; ++position) {
    VarBind* v = &bindings[position - 1];
    const VarBind original = *v;  // a failing binding goes back as it came
    const Oid& requested = original.name;
    // A view with its own table answers the names of its subtree itself.
    if (const int view = AgentOwnTableView(requested, next); view >= 0) {
      int own = AgentViewOwnAnswer(view)(operation, v);
      if (own == kNotHere) own = kNoSuchName;  // its end: the master goes on from there
      if (own != kNoError) {
        *v = original;
        answer = AgentAnswer{own, position};
        break;
      }
      continue;
    }
    ObjectInstance instance;
    ObjectInstance* oi = name2inst(requested);
    if (next && oi == nullptr) oi = next2inst(requested);
    int result = kNoSuchName;
    ObjectType* ot = oi != nullptr ? oi->ot : nullptr;
    if (ot == nullptr || (!next && ot->getfnx == nullptr)) {
      answer = AgentAnswer{kNoSuchName, position};
      break;
    }
    bool walk = ot->getfnx == nullptr;
    for (;;) {
      if (walk) {
        // The next object in MIB order that has a get method and lies past
        // the requested name (a group or table named in the request has its
        // own members before the name).
        do {
          ot = ot->next;
        } while (ot != nullptr &&
                 (ot->getfnx == nullptr || oid_cmp(ot->oid, requested) < 0));
        if (ot == nullptr) {
          result = kNoSuchName;
          break;
        }
        instance.name = ot->oid;
        instance.ot = ot;
        oi = &instance;
      }
      walk = true;
      if (ot->access == Access::NotAccessible) {
        if (!next) break;  // noSuchName
        continue;
      }
      result = ot->getfnx(oi, v, operation);
      if (result == kNotHere && next) continue;
      if (result == kNotHere) result = kNoSuchName;
      break;
    }
    if (result != kNoError) {
      *v = original;
      answer = AgentAnswer{result, position};
      break;
    }
  }
  return answer;
}
