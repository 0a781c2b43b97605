#include "rovel/db/join/join_text.h"

#include "rovel/ast/ast.h"
#include "rovel/db/join/join_stream.h"
#include "rovel/private_attrs.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace rovel::db {

namespace {

// A side's nested record as the composite's text writes it: "[", its
// assignments joined by "; ", "]". Without private names the record is
// written without them only when it holds one, as a redacted copy of it
// would be (a record without one is written as it is).
void appendMember(std::string& out, const Rovel* member, bool withPrivate) {
  out.push_back('[');
  const ast::Rovel* tree = member && member->tree() ? member->tree().get() : nullptr;
  if (tree) {
    bool drop = false;
    if (!withPrivate) {
      for (const auto& a : tree->Attributes) drop = drop || (a && IsPrivateAttribute(a->Name));
    }
    bool first = true;
    for (const auto& a : tree->Attributes) {
      if (drop && (!a || IsPrivateAttribute(a->Name))) continue;
      if (!first) out.append("; ");
      first = false;
      if (!a) {
        out.append("error");
        continue;
      }
      a->AppendString(out);
    }
  }
  out.push_back(']');
}

}  // namespace

std::vector<size_t> joinTextOrder(const joinPlan& plan) {
  // A record holding the aliases in output order, as the composite does: its
  // text lists them in the order it lists the composite's.
  auto probe = Rovel::New();
  const size_t n = plan.aliases.size();
  for (size_t o = 0; o < n; ++o) {
    const size_t k = plan.outOrder.empty() ? o : plan.outOrder[o];
    probe->Insert(plan.aliases[k], ast::Undefined());
  }
  std::vector<size_t> order;
  if (const ast::RovelPtr listed = probe->attrs()) {
    for (const auto& a : listed->Attributes) {
      for (size_t k = 0; k < n; ++k) {
        if (a && plan.aliases[k] == a->Name) {
          order.push_back(k);
          break;
        }
      }
    }
  }
  if (order.size() != n) {
    // Never expected (aliases differ without regard to case): output order.
    order.clear();
    for (size_t o = 0; o < n; ++o) order.push_back(plan.outOrder.empty() ? o : plan.outOrder[o]);
  }
  return order;
}

void appendJoinedText(std::string& out, const joinPlan& plan, const std::vector<size_t>& order,
                      const joinSlots& rows, bool withPrivate) {
  out.push_back('[');
  bool first = true;
  for (const size_t k : order) {
    if (k >= rows.size() || !rows[k]) continue;
    const std::string& alias = plan.aliases[k];
    if (!withPrivate && IsPrivateAttribute(alias)) continue;
    if (!first) out.append("; ");
    first = false;
    ast::AppendQuoteAttributeName(out, alias);
    out.append(" = ");
    const size_t from = out.size();
    // Slot 0 is the streamed scan row; the others are held build rows.
    if (k == 0) {
      const RovelPtr m = rows[k]->member(plan.projects[k]);
      appendMember(out, m.get(), withPrivate);
    } else {
      appendMember(out, rows[k]->memberKeptRef(plan.projects[k]), withPrivate);
    }
    rawNulInCompactText(out, from);
  }
  out.push_back(']');
}

base::Result<JoinTextSeq> JoinText(Catalog& cat, JoinSpec spec, JoinLimits limits, bool redacted, bool withPrivate,
                                   JoinStats* stats) {
  joinStreamOptions opts;
  opts.redacted = redacted;
  VELMAR_ASSIGN_OR_RETURN(joinRunSeq run,
                          joinStream(cat, std::move(spec), clamp(kDefaultJoinLimits, limits), stats, opts));
  return JoinTextSeq([run = std::move(run), withPrivate](const JoinWireConsumer& consume) {
    joinOutput out;
    out.text = &consume;
    out.textPrivate = withPrivate;
    return run(out);
  });
}

}  // namespace rovel::db
