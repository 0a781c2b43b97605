// Feeds arbitrary bytes to the SQL parser and plans every join that parses. Any
// statement may be refused; nothing may crash, hang or leak, and a plan's parallel
// lists must line up.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "repl/exec/join/joinplan.h"
#include "repl/parse/sql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = repl::Parse(text);
  if (!r || !(*r)->IsJoin()) return 0;
  auto p = repl::planJoin(**r);
  if (!p) return 0;
  if (p->sides.size() != p->steps.size() + 1 || p->post.size() != p->postSrc.size()) std::abort();
  for (const auto& st : p->steps)
    if (st.cond.size() != st.condSrc.size() || st.equi.size() != st.equiSrc.size() ||
        st.band.size() != st.bandSrc.size())
      std::abort();
  return 0;
}
