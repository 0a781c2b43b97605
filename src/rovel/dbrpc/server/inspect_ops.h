// The inspection and administration operations of the database protocol:
// Diagnostics, Explain, MatchExplain, WatchHead and AttrTypes. Each resolves
// its table, asks the table one question and answers with one text: a JSON
// document or a watch cursor. Every other operation (Admin among them: the
// administrative actions serve it) goes to the next operations in line.
//
// Every method may be called from many threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "rovel/dbrpc/catalog.h"

namespace rovel::dbrpc {

class InspectOps : public Operations {
 public:
  // next serves every other operation; null: bad request.
  InspectOps(std::shared_ptr<Catalog> cat, std::shared_ptr<Operations> next);

  std::string handle(Request& r) override;
  void streamed(Request& r, const FrameWriter& w) override;
  void connEnded(uint64_t conn) override;
  std::optional<std::string> txnTable(uint64_t id) override;
  void stopWatch(uint64_t conn, uint64_t id) override;
  bool runsShort(uint8_t code, std::string_view payload) override;
  void setProposeHook(ProposeFunc hook, bool wire) override;

 private:
  std::string diagnostics(Request& r);
  std::string explain(Request& r);
  std::string matchExplain(Request& r);
  std::string watchHead(Request& r);
  std::string attrTypes(Request& r);

  std::shared_ptr<Catalog> cat_;
  std::shared_ptr<Operations> next_;
};

}  // namespace rovel::dbrpc
