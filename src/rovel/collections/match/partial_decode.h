// Partial decoding of wide resource records for matching: only the
// attributes a match can touch are decoded (the resource's Requirements, what
// the request's Rank reads, what the request's target-dependent attributes
// read, and everything those reference in turn), so a record of hundreds of
// attributes costs a few decodes. A record on which the closure cannot be
// known (a call that reads the whole record, a request attribute whose reads
// cannot be listed) is left to the full decode.
//
// Records of a table with match roots are written with the closure of those
// roots in their hot table (hot_closure.h), so the match finds what it needs
// there and looks up only what is missing.
//
// Threads: the match-side calls run on one match worker's scratch; the intern
// table is read through its own concurrent lookups.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovel/ast/ast.h"

namespace rovel {
class Rovel;
}

namespace rovel::collections {

class Collection;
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

// The partial record of a resource written with a closed hot table: the hot
// attributes, then whatever the match reads that they lack, looked up by id.
// Null when the record was not written closed, the table keeps names inline,
// or the closure cannot be known.
std::shared_ptr<Rovel> hotClosureMatch(std::string_view rec, matchWorker& w);

// Adds to p the resource attribute name and everything it reads in turn
// (through the request's target-dependent attributes too); false when an
// expression on the way reads the whole record or a request attribute's
// reads cannot be listed.
bool topUpRef(std::string_view rec, Rovel& p, matchWorker& w, std::string_view name);
// Adds to p the resource attributes the request attribute name reads; true at
// once for a request attribute that reads nothing of the resource.
bool topUpJobAttr(std::string_view rec, Rovel& p, matchWorker& w, std::string_view name);

}  // namespace rovel::collections
