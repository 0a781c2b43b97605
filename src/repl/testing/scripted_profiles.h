// Scripted attribute type reports for executor tests: the peer answers each
// type-profile request with the report given for the requested table, and "no
// such table" for any other.
#pragma once

#include <map>
#include <string>

#include "repl/testing/scripted_server.h"

namespace repl::testing {

// reports: table name to the report's JSON text.
inline void AnswerProfiles(ScriptedServer& srv, std::map<std::string, std::string> reports) {
  srv.Ops().Answer(dbrpc::op::AttrTypes, [reports](dbrpc::Request& r, const dbrpc::FrameWriter& w) {
    const std::string table = r.payload.str();
    auto it = reports.find(table);
    if (it == reports.end()) return w(dbrpc::respErr(r.id, "no such table " + table));
    std::string f = dbrpc::resp(r.id, dbrpc::kStatusOK);
    dbrpc::putStr(f, it->second);
    w(std::move(f));
  });
}

}  // namespace repl::testing
