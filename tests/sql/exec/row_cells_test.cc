// Plain SELECTs rendered from wire rows against the same SELECTs read as
// records, through the real velmardb program over random tables: every output
// format (table, JSON, both record syntaxes, Arrow) must print the same bytes.
// The records mix what the cells can be read from directly (literals of every
// kind) with what needs the record (expressions, lists, nested records, names
// written twice or beyond ASCII, private names), so both ways are met.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "repl/exec/exec.h"
#include "repl/exec/format.h"
#include "repl/parse/sql.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/dbrpc/client/tx.h"
#include "rovel/parser/parser.h"
#include "rovel/record.h"
#include "velmardb_home.h"

namespace {

namespace dbrpc = rovel::dbrpc;

const base::ContextPtr kCtx = base::Context::Background();

size_t below(std::mt19937& rng, size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }

std::string pick(std::mt19937& rng, const std::vector<std::string>& from) { return from[below(rng, from.size())]; }

// One record text: a key attribute most of the time, then a few attributes
// whose names and values come from pools of every shape.
std::string randomRecord(std::mt19937& rng, const std::string& key) {
  static const std::vector<std::string> kNames = {"Owner", "owner", "Cpus", "Mem", "Name", "Note",
                                                  "_velmar_priv_x", "Gr\xc3\xb6\xc3\x9f" "e", "Mem2"};
  static const std::vector<std::string> kValues = {
      "0", "-7", "42", "9223372036854775807", "-9223372036854775807", "1.0", "-0.0", "0.1", "2.5", "1e300",
      "12345678.9", "1e21", "-1.5e-7", "true", "false", "undefined", "error", "\"alice\"", "\"\"",
      "\"a string longer than the small buffer\"", "\"tab\\tsep\"", "\"q\\\"uote\"", "\"caf\xc3\xa9\"",
      "\"1e+07\"", "\"12\"", "{ 1, \"x\" }", "{ }", "[ a = 1; b = \"c\" ]", "Cpus * 2", "Missing + 1",
      "strcat(\"a\", \"b\")", "-(3)"};
  std::string text = "[ ";
  if (below(rng, 8) != 0) text += "Key = \"" + key + "\"; ";
  const size_t n = below(rng, 6);
  for (size_t i = 0; i < n; i++) text += pick(rng, kNames) + " = " + pick(rng, kValues) + "; ";
  return text + "]";
}

// What one executor prints for a statement in every format, errors included.
std::string printedAll(repl::Executor& ex, const std::string& sql) {
  std::string all;
  auto st = repl::Parse(sql);
  if (!st) return "parse: " + st.error().message();
  auto r = ex.Exec(**st);
  if (!r) return "error: " + r.error().message();
  r->Duration = 0;
  for (auto f : {repl::Format::Table, repl::Format::JSON, repl::Format::Rovel, repl::Format::RovelNew}) {
    std::ostringstream out;
    repl::FormatResult(out, *r, f);
    all += std::string(repl::String(f)) + ":\n" + out.str();
  }
  std::ostringstream arrow;
  auto written = ex.WriteArrow(arrow, **st, *r);
  all += "arrow:\n" + (written ? arrow.str() : "error: " + written.error().message()) + "\n";
  // The records behind the rows, as a later step reads them.
  const repl::Result copy = *r;
  for (const auto* recs : {&copy.Ads, &copy.Projected}) {
    all += recs->has_value() ? "records " + std::to_string((*recs)->size()) + "\n" : "no records\n";
    if (recs->has_value())
      for (const auto& rec : **recs) all += (rec ? rec->StringWithPrivate() : "null") + "\n";
  }
  return all;
}

TEST(RowCells, EveryFormatPrintsAlikeFromWireRowsAndRecords) {
  base::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  velmardb_home::Home home(VELMARDB_PATH, tmp.path());
  velmardb_home::Process proc = home.start();
  ASSERT_TRUE(proc.running());
  const std::string addr = home.waitAddress(proc);
  ASSERT_FALSE(addr.empty()) << home.log();
  auto connect = [&] {
    auto c = velmardb_home::Connect(addr);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  };
  auto writer = connect();
  ASSERT_TRUE(writer);
  auto cells = repl::NewExecutor(connect());
  auto records = repl::NewExecutor(connect());
  records->rowCellsOff = true;

  int compared = 0;
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    const std::string table = "cells" + std::to_string(seed);
    ASSERT_TRUE(dbrpc::CreateTable(writer, kCtx, table));
    auto tx = dbrpc::BeginTable(writer, kCtx, table);
    ASSERT_TRUE(tx) << tx.error().message();
    // Seed 4 holds only records whose cells are literals.
    const size_t count = 30 + below(rng, 60);
    for (size_t i = 0; i < count; i++) {
      const std::string key = "k" + std::to_string(i);
      std::string text = randomRecord(rng, key);
      if (seed == 4) text = "[ Key = \"" + key + "\"; Owner = \"bob\"; Cpus = " + std::to_string(i) + "; Mem = 2.5 ]";
      auto tree = rovel::parser::ParseRovel(text);
      if (!tree) continue;  // a pool combination the language refuses
      ASSERT_TRUE(tx->NewRovelWire(kCtx, key, *rovel::Rovel::FromAST(*tree)));
    }
    ASSERT_TRUE(tx->Commit(kCtx));

    const std::vector<std::string> statements = {
        "SELECT * FROM {t}",
        "SELECT * FROM {t} WHERE Cpus > 3",
        "SELECT * FROM {t} LIMIT 7",
        "SELECT Key, Owner, Cpus, Mem FROM {t}",
        "SELECT Key, Owner, Cpus, Mem FROM {t} WHERE Cpus > 3",
        "SELECT Owner, owner, Cpus AS c FROM {t} LIMIT 5",
        "SELECT Mem FROM {t}",
        "SELECT Mem2, Name, Note FROM {t}",
        "SELECT Nope FROM {t}",
        "SELECT _velmar_priv_x, Key FROM {t}",
        "SELECT Key FROM {t} WHERE Mem > 1",
    };
    for (std::string sql : statements) {
      sql.replace(sql.find("{t}"), 3, table);
      EXPECT_EQ(printedAll(*cells, sql), printedAll(*records, sql)) << "seed " << seed << ": " << sql;
      compared++;
    }
  }
  RecordProperty("compared", compared);
}

}  // namespace
