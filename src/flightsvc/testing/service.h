// Test helpers: a database service held in memory, its maintenance off, and
// records stored in its tables.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "rovel/db/catalog.h"
#include "rovel/db/db.h"
#include "rovel/record.h"
#include "rovel/text.h"
#include "server/service.h"

namespace flightsvc::testing {

inline std::unique_ptr<server::Service> MemoryService() {
  server::ServiceConfig c;
  c.Authorize = [](const std::string&, const std::string&, const std::string&) { return true; };
  c.DisableMaintenance = true;
  auto s = server::Service::New(std::move(c));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Stores the record written as text under key in table, made when missing.
inline void PutRecord(server::Service& svc, const std::string& table, const std::string& key,
                      const std::string& text) {
  auto db = svc.catalog().EnsureTable(table);
  ASSERT_TRUE(db.has_value());
  auto rec = rovel::Parse(text);
  ASSERT_TRUE(rec.has_value()) << text;
  ASSERT_TRUE((*db)->Put(key, (*rec)->AST()).has_value());
}

}  // namespace flightsvc::testing
