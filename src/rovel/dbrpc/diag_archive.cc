/*
 * Answers the archive diagnostics calls with fixed results, reading neither table nor options: the
 * report and explain calls return an error text, and the attribute types call an empty list and 0.
 */
#include "rovel/db/archive.h"
#include "rovel/dbrpc/diag.h"

namespace rovel::dbrpc {

base::Result<std::string> archiveDiagJSON(db::ArchiveTable&, bool) {
  return std::unexpected(base::Error::New("archive diagnostics are not served yet"));
}
base::Result<db::QueryExplain> archiveExplain(db::ArchiveTable&, std::string_view) {
  return std::unexpected(base::Error::New("archive explain is not served yet"));
}
std::pair<std::vector<db::AttrTypeProfile>, std::int64_t> archiveAttrTypes(db::ArchiveTable&,
                                                                           const db::AttrTypeOptions&) {
  return {{}, 0};
}

}  // namespace rovel::dbrpc
