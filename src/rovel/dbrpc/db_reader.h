// The streamed reads of a DB table (TableReader over the table and its store).
#pragma once

#include <memory>

#include "rovel/dbrpc/read_table.h"

namespace rovel::db {
class DB;
}

namespace rovel::dbrpc {

std::unique_ptr<TableReader> newDBReader(std::shared_ptr<db::DB> d);

}  // namespace rovel::dbrpc
