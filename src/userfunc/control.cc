// The user-function control command: one request record becomes one call of
// the manager and one reply record, followed for a listing by one record per
// function.
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/format.h"
#include "rovel/record.h"
#include "userfunc/manager.h"

namespace userfunc {

namespace {

// Begins with a full stop because it is appended to a note that ends without one.
const char* kTrustNote =
    ". The Trusted attribute is ignored: trust removes a module's wall-clock deadline and makes it uninterruptible, "
    "which is a capability an operator grants a file they pointed at in the configuration -- it is not something a "
    "stored module can ask for";

// Copies the request's attributes into a Record and refuses what can be judged without the
// manager: an aggregate with an argument count, and a blank name.
base::Result<Record> recordFromRequest(const rovel::Rovel& req, const std::string& peer) {
  // An attribute that is missing or does not evaluate to a string reads as empty, so a wrong type
  // raises no error here.
  auto str = [&](std::string_view name) { return req.EvaluateAttrString(name).value_or(""); };
  Record rec;
  rec.Name = str("Name");
  rec.Kind = str("Kind");
  rec.Role = str("Role");
  rec.Source = str("Source");
  rec.Defs = {str("InitDef"), str("AddDef"), str("MergeDef"), str("ResultDef")};
  auto arity = req.EvaluateAttrInt("Arity");
  auto maxArity = req.EvaluateAttrInt("MaxArity");
  if (base::AsciiEqualFold(rec.Role, "aggregate") && (arity || maxArity)) {
    return std::unexpected(base::Error::New(
        "an aggregate takes no argument count: it is named against one argument attribute whatever it is, so there "
        "is nothing to declare"));
  }
  // -1 stands for "not declared". An upper bound that is not given follows the lower one: Arity 2
  // alone becomes 2 to 2, and neither given becomes -1 and -1.
  rec.Arity = arity.value_or(-1);
  rec.MaxArity = maxArity.value_or(rec.Arity);
  rec.TrustRequested = req.EvaluateAttrBool("Trusted").value_or(false);
  rec.RegisteredBy = peer;
  // Trimming serves this test only; the name is stored with the blanks it came with.
  if (base::TrimSpace(rec.Name).empty()) return std::unexpected(base::Error::New("a user function needs a name"));
  return rec;
}

}  // namespace

// The reply is always the first element of the result, and a listing's rows follow it. Failures
// never leave this function as errors: they become a reply with Ok false and the message in Error.
std::vector<std::shared_ptr<rovel::Rovel>> handleControl(Manager& m, const rovel::Rovel& request,
                                                         const std::string& peer) {
  std::vector<std::shared_ptr<rovel::Rovel>> out;
  auto reply = rovel::Rovel::New();
  out.push_back(reply);
  std::string action = request.EvaluateAttrString("Action").value_or("");
  if (action.empty()) action = "list";

  // The lambda gives VELMAR_ASSIGN_OR_RETURN something to return from: an error ends up in note,
  // and the code below turns it into a reply.
  base::Result<std::string> note = [&]() -> base::Result<std::string> {
    if (action == "list") {
      std::vector<Status> rows = m.List();
      for (const Status& s : rows) out.push_back(s.Ad());
      return fmt::format("{} user function(s) registered", rows.size());
    }
    if (action == "register" || action == "replace") {
      VELMAR_ASSIGN_OR_RETURN(Record req, recordFromRequest(request, peer));
      std::string text;
      if (action == "register") {
        VELMAR_ASSIGN_OR_RETURN(Record rec, m.Register(req));
        text = rec.aggregate()
                   ? fmt::format("{} is registered as a {} aggregate, running {}; a GROUP BY can name it where SUM "
                                 "would go",
                                 rec.Name, rec.Kind, rec.Checksum)
                   : fmt::format("{} is registered as a {} user function taking {} argument(s), running {}",
                                 rec.Name, rec.Kind, rec.Arity, rec.Checksum);
      } else {
        VELMAR_ASSIGN_OR_RETURN(Record rec, m.Replace(req));
        text = rec.aggregate()
                   ? fmt::format("{} now runs {}; every query that names it from now on reduces with the new code, "
                                 "and one already running finishes with the old",
                                 rec.Name, rec.Checksum)
                   : fmt::format("{} now runs {}; every query that names it reaches the new code from now on, with "
                                 "no restart",
                                 rec.Name, rec.Checksum);
      }
      // The request still succeeds; the caller is only told that asking for trust had no effect.
      if (req.TrustRequested) text += kTrustNote;
      return text;
    }
    if (action == "remove") return m.Remove(request.EvaluateAttrString("Name").value_or(""));
    return std::unexpected(base::Errorf(
        "unknown user-function action {} (want list, register, replace, or remove)", base::Quote(action)));
  }();

  if (!note) {
    // Leaves the reply as the only record, whatever was appended before the failure.
    out.resize(1);
    reply->InsertAttrBool("Ok", false);
    reply->InsertAttrString("Error", note.error().message());
    return out;
  }
  reply->InsertAttrBool("Ok", true);
  reply->InsertAttrString("Note", *note);
  // The reply itself is not counted: with three functions out holds four records and Count is 3.
  if (action == "list") reply->InsertAttr("Count", static_cast<int64_t>(out.size() - 1));
  return out;
}

}  // namespace userfunc
