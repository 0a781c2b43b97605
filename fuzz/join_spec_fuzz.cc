// Feeds arbitrary join requests, as a peer would send them, to the join
// engine's set-up that reads no table: kind checks, the chain form, compilation
// with its scope refusals, and read planning; then evaluates each compiled step
// over two fixed rows. The input is split at NUL bytes into texts: the first
// byte picks the kinds and how many steps, the texts fill aliases, ON terms,
// equality halves, WHERE terms and projections in turn. Nothing may crash, the
// read plan has one entry per side, and a key holds exactly one 0x00 between
// each two equalities (a string's own zero bytes are escaped).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/db/join/join_compile.h"
#include "rovel/db/join/join_read_plan.h"
#include "rovel/db/join/join_spec.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const uint8_t head = data[0];
  std::vector<std::string> texts;
  std::string cur;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      texts.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  texts.push_back(cur);
  size_t next = 0;
  auto take = [&]() -> std::string { return next < texts.size() ? texts[next++] : std::string(); };

  using namespace rovel::db;
  JoinSpec spec;
  const int steps = 1 + (head & 3);
  spec.Left = JoinSide{"t0", take(), "", std::nullopt};
  for (int i = 0; i < steps; ++i) {
    JoinStep st;
    st.Kind = static_cast<JoinKind>(((head >> 2) + i) % 6);
    st.Side = JoinSide{"t", take(), "", std::nullopt};
    if (std::string p = take(); !p.empty()) st.Side.Project = std::vector<std::string>{p};
    if (std::string c = take(); !c.empty()) st.Cond.push_back(c);
    std::string l = take(), r = take();
    if (!l.empty() || !r.empty()) st.Equi.push_back({l, r});
    if (head & 0x80) {
      std::string l2 = take(), r2 = take();
      st.Equi.push_back({l2, r2});
    }
    spec.Steps.push_back(std::move(st));
  }
  if (std::string w = take(); !w.empty()) spec.Post.push_back(w);

  (void)validateJoinKinds(spec);
  auto ch = chain(spec);
  check(ch.has_value());
  const auto reads = planJoinRead(spec);
  check(reads.size() == ch->sides.size());
  for (const auto& e : reads) check(!e || !e->empty());

  auto plan = compileJoin(kDefaultJoinLimits, spec);
  if (!plan) return 0;
  static const auto rec = [] {
    auto r = rovel::parser::ParseRovel("[ k = \"a\"; v = 3; x = 2.5; b = true ]");
    check(r.has_value());
    return rovel::Rovel::FromAST(*r);
  }();
  joinRow a{rovel::RovelPtr(rec)};
  joinSlots rows((*plan)->aliases.size(), &a);
  auto resolve = sideResolver(&rows);
  std::string key;
  for (const auto& st : (*plan)->steps) {
    (void)(*plan)->condHolds(st, rows, resolve);
    for (bool side : {false, true}) {
      const bool ok = side ? (*plan)->sideKey(st, a, key) : (*plan)->rowKey(st, rows, resolve, key);
      if (ok && !st.equiRow.empty()) {
        check(static_cast<size_t>(std::count(key.begin(), key.end(), '\0')) == st.equiRow.size() - 1);
      }
    }
  }
  (void)(*plan)->postHolds(rows, resolve);
  return 0;
}
