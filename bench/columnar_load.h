// Loads the shared job data set (columnar_jobs.h) for the columnar
// benchmarks: the records into our store, the same rows as CSV for DuckDB
// and, while the peer is up, into PostgreSQL's table "jobs" by COPY in
// batches beside our puts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "columnar_jobs.h"
#include "pg_server.h"
#include "rovel/collections/store/collection.h"
#include "rovel/parser/parser.h"

namespace bench {

// records rows of jobCorpus(42) as "job<i>" into c and into dir/jobs.csv;
// wide picks the wide rows. havePg says whether PostgreSQL takes them too,
// and turns false when a copy fails. false when a put fails (said on
// stderr).
inline bool loadJobs(rovel::collections::Collection& c, const std::string& dir, std::int64_t records, bool wide,
                     PgServer& pg, bool& havePg) {
  jobCorpus corpus(42);
  std::ofstream csv(dir + "/jobs.csv");
  csv << (wide ? jobRow::wideCsvHeader() : jobRow::csvHeader());
  std::string lines;
  for (std::int64_t i = 0; i < records; i++) {
    const jobRow r = corpus.next(i);
    csv << (wide ? r.wideCsvLine() : r.csvLine());
    if (havePg) {
      lines += wide ? r.widePgCopyLine() : r.pgCopyLine();
      if (lines.size() >= (8 << 20) || i + 1 == records) {
        havePg = pg.copy("jobs", lines);
        lines.clear();
      }
    }
    auto ad = rovel::parser::ParseRovel(wide ? r.wideText() : r.recordText());
    if (!ad || !c.Put("job" + std::to_string(i), *ad)) {
      std::fprintf(stderr, "put failed\n");
      return false;
    }
  }
  return true;
}

}  // namespace bench
