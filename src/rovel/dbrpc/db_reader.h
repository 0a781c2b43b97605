// The streamed reads of a DB table or an archive table (TableReader over the
// table and its store).
#pragma once

#include <memory>

#include "rovel/dbrpc/read_table.h"

namespace rovel::db {
class ArchiveTable;
class DB;
}  // namespace rovel::db

namespace rovel::dbrpc {

std::unique_ptr<TableReader> newDBReader(std::shared_ptr<db::DB> d);
std::unique_ptr<TableReader> newArchiveReader(std::shared_ptr<db::ArchiveTable> a);

}  // namespace rovel::dbrpc
