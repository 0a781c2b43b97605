/*
 * Forwards encryption, snapshot and restore calls to the DB; a snapshot reports only success or
 * the DB's error and does not hand on the returned value.
 */
#include <istream>
#include <ostream>

#include "rovel/db/db.h"
#include "rovel/dbrpc/server/txn_ops.h"

namespace rovel::dbrpc {

bool DBTable::EncryptedAtRest() { return db->EncryptedAtRest(); }

base::Status DBTable::SnapshotWithKey(std::ostream& out) {
  auto key = db->SnapshotWithKey(out);
  if (!key) return std::unexpected(std::move(key).error());
  return {};
}

base::Status DBTable::Restore(std::istream& in) { return db->Restore(in); }

}  // namespace rovel::dbrpc
