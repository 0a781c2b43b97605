// Partial decoding of wide resource records for matching: only the
// attributes a match can touch are decoded (the resource's Requirements, what
// the request's Rank reads, what the request's target-dependent attributes
// read, and everything those reference in turn), so a record of hundreds of
// attributes costs a few decodes. A record on which the closure cannot be
// known (a call that reads the whole record, a request attribute whose reads
// cannot be listed) is left to the full decode.
//
// Threads: runs on one match worker's scratch; the intern table is read
// through its own concurrent lookups.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/ast/ast.h"

namespace rovel {
class Rovel;
}

namespace rovel::collections {

struct matchWorker;

// Every attribute reference expr reads in a record's frame: (name, false) for
// one without scope or MY., (name, true) for TARGET.; PARENT. and root
// references are left out. A selection r.a reads a (after r's references).
void walkSlotRefs(const ast::Expr* expr,
                  const std::function<void(std::string_view name, bool toJob)>& visit);

// "Requirements" followed by rankRefs, leaving out any other spelling of it.
std::vector<std::string> buildClosureSeeds(const std::vector<std::string>& rankRefs);

// The partial record of an interned-names resource for the worker's match, or
// null when the table keeps names inline or the closure cannot be known.
std::shared_ptr<Rovel> closureDecode(std::string_view rec, matchWorker& w);

}  // namespace rovel::collections
