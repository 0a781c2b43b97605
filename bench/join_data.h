// The job-like rows of the join benchmarks: jobs (owner, machine, cpus, mem,
// reqid), 1,000 owners with a group, 20,000 machines with a site and cores,
// and per owner one quota and five projects. Loaded the same way into an
// in-memory catalog, into PostgreSQL and into CSV files for DuckDB.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pg_server.h"
#include "rovel/db/catalog.h"
#include "rovel/record.h"

namespace bench {

// Generates one repeatable set of rows and loads it into three stores, so that differences in join
// times come from the engines and not from the data. makeJobs draws the jobs once; loadCatalog,
// loadPg and writeCsv then each walk that vector and build the owner and machine rows from the
// shared name, site and core functions. The jobs hold bare numbers, and the join keys match only
// because both sides turn a number into text through the same function. The extra flag adds quotas
// and projects and has to be the same for stores that are compared.
struct jobRow {
  int owner, machine, cpus;
  std::int64_t mem, reqid;
};

// A xorshift generator with a fixed, nonzero seed: the same n gives the same rows on each run, and
// a smaller n gives a prefix of a larger set. The state must not start at zero, since shifts and
// xors would keep it there.
inline std::vector<jobRow> makeJobs(std::size_t n) {
  std::vector<jobRow> out;
  out.reserve(n);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // One draw feeds four columns, shifted so that each remainder starts from different bits. The
    // 1000 and 20000 have to stay equal to kOwners and kMachines below, or jobs would name owners
    // or machines that have no row. Cpus runs from 1 to 20, so a filter on one value keeps about a
    // twentieth of the jobs.
    out.push_back({static_cast<int>(x % 1000), static_cast<int>((x >> 10) % 20000),
                   static_cast<int>(1 + (x >> 25) % 20), static_cast<std::int64_t>((x >> 30) % 65536),
                   static_cast<std::int64_t>(i)});
  }
  return out;
}

// Zero padding makes text order equal number order up to 9999: 7 gives owner0007, which sorts
// before owner0010.
inline std::string ownerName(int o) {
  char b[16];
  std::snprintf(b, sizeof b, "owner%04d", o);
  return b;
}
inline std::string machineName(int m) {
  char b[32];
  std::snprintf(b, sizeof b, "node%05d.example.org", m);
  return b;
}
// Machine 47 is in site07, as 47 % 40 = 7. With 20,000 machines each of the 40 sites has 500.
inline std::string siteName(int m) {
  char b[16];
  std::snprintf(b, sizeof b, "site%02d", m % 40);
  return b;
}
// Tied to the site: 40 is a multiple of 4, so all machines of a site have the same cores. Those of
// site07 have 8 << 3 = 64.
inline int coresOf(int m) { return 8 << (m % 4); }  // 8, 16, 32, 64

constexpr int kOwners = 1000;
constexpr int kMachines = 20000;
// Also the stride of the project numbers: owner 3, project 2 is 3 * 5 + 2 = 17, so no two owners
// share a number.
constexpr int kProjectsPerOwner = 5;

// Puts every row into the tables jobs, owners, machines, quotas and projects
// (created in memory); false with a message on failure.
inline bool loadCatalog(rovel::db::Catalog& cat, const std::vector<jobRow>& jobs, bool extra) {
  // Prints the reason and returns null on failure, so callers can create several tables and test
  // them together.
  auto mk = [&](const char* name) {
    auto t = cat.CreateTableInMemory(name);
    if (!t) std::fprintf(stderr, "join data: %s\n", t.error().message().c_str());
    return t ? *t : nullptr;
  };
  auto jt = mk("jobs"), ot = mk("owners"), mt = mk("machines");
  if (!jt || !ot || !mt) return false;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto r = rovel::Rovel::New();
    r->InsertValue("Owner", rovel::NewStringValue(ownerName(jobs[i].owner)));
    r->InsertValue("Machine", rovel::NewStringValue(machineName(jobs[i].machine)));
    r->InsertValue("Cpus", rovel::NewIntValue(jobs[i].cpus));
    r->InsertValue("Mem", rovel::NewIntValue(jobs[i].mem));
    r->InsertValue("ReqId", rovel::NewIntValue(jobs[i].reqid));
    // The row number makes the key unique within the table, so no row replaces an earlier one.
    if (!jt->Put("j" + std::to_string(i), r->AST())) return false;
  }
  for (int i = 0; i < kOwners; ++i) {
    auto r = rovel::Rovel::New();
    r->InsertValue("Owner", rovel::NewStringValue(ownerName(i)));
    r->InsertValue("Grp", rovel::NewStringValue("grp" + std::to_string(i % 50)));
    if (!ot->Put("o" + std::to_string(i), r->AST())) return false;
  }
  for (int i = 0; i < kMachines; ++i) {
    auto r = rovel::Rovel::New();
    r->InsertValue("Machine", rovel::NewStringValue(machineName(i)));
    r->InsertValue("Site", rovel::NewStringValue(siteName(i)));
    r->InsertValue("Cores", rovel::NewIntValue(coresOf(i)));
    if (!mt->Put("m" + std::to_string(i), r->AST())) return false;
  }
  // The same indexes PostgreSQL gets: the filter column and the join keys.
  jt->AddIndex({"Cpus", "Owner", "Machine"}, {});
  ot->AddIndex({"Owner"}, {});
  mt->AddIndex({"Machine", "Site"}, {"Cores"});
  // Runs after the rows are in and the indexes are declared, so this work falls in the load and
  // not in a timed join.
  jt->Reindex();
  ot->Reindex();
  mt->Reindex();
  // Without extra the three base tables are complete here.
  if (!extra) return true;
  auto qt = mk("quotas"), pt = mk("projects");
  if (!qt || !pt) return false;
  for (int i = 0; i < kOwners; ++i) {
    auto r = rovel::Rovel::New();
    r->InsertValue("Owner", rovel::NewStringValue(ownerName(i)));
    r->InsertValue("Cap", rovel::NewIntValue(100 + i % 7));
    if (!qt->Put("q" + std::to_string(i), r->AST())) return false;
    for (int p = 0; p < kProjectsPerOwner; ++p) {
      auto pr = rovel::Rovel::New();
      pr->InsertValue("Owner", rovel::NewStringValue(ownerName(i)));
      pr->InsertValue("Proj", rovel::NewStringValue("proj" + std::to_string(i * kProjectsPerOwner + p)));
      if (!pt->Put("p" + std::to_string(i * kProjectsPerOwner + p), pr->AST())) return false;
    }
  }
  qt->AddIndex({"Owner"}, {});
  pt->AddIndex({"Owner"}, {});
  qt->Reindex();
  pt->Reindex();
  return true;
}

// The same rows and indexes in PostgreSQL, analyzed.
inline bool loadPg(PgServer& pg, const std::vector<jobRow>& jobs, bool extra) {
  // The && chain stops at the first statement that fails. The primary keys already give owners and
  // machines an index on their join key, so only jobs needs more below.
  bool ok = pg.exec("CREATE TABLE jobs (owner text, machine text, cpus int, mem bigint, reqid bigint)") &&
            pg.exec("CREATE TABLE owners (owner text PRIMARY KEY, grp text)") &&
            pg.exec("CREATE TABLE machines (machine text PRIMARY KEY, site text, cores int)");
  // Tab-separated text for COPY, with fields in the column order of CREATE TABLE. The generated
  // names hold no tab, newline or backslash, so nothing needs escaping.
  std::string lines;
  for (const auto& j : jobs)
    lines += ownerName(j.owner) + '\t' + machineName(j.machine) + '\t' + std::to_string(j.cpus) + '\t' +
             std::to_string(j.mem) + '\t' + std::to_string(j.reqid) + '\n';
  std::string ol, ml, ql, pl;
  for (int i = 0; i < kOwners; ++i) ol += ownerName(i) + "\tgrp" + std::to_string(i % 50) + '\n';
  for (int i = 0; i < kMachines; ++i) ml += machineName(i) + '\t' + siteName(i) + '\t' + std::to_string(coresOf(i)) + '\n';
  // The indexes on jobs come after the copy, which is cheaper than updating them for each row.
  ok = ok && pg.copy("jobs", lines) && pg.copy("owners", ol) && pg.copy("machines", ml) &&
       pg.exec("CREATE INDEX ON jobs (cpus)") && pg.exec("CREATE INDEX ON jobs (owner)") &&
       pg.exec("CREATE INDEX ON jobs (machine)");
  if (ok && extra) {
    for (int i = 0; i < kOwners; ++i) {
      ql += ownerName(i) + '\t' + std::to_string(100 + i % 7) + '\n';
      for (int p = 0; p < kProjectsPerOwner; ++p)
        pl += ownerName(i) + "\tproj" + std::to_string(i * kProjectsPerOwner + p) + '\n';
    }
    ok = pg.exec("CREATE TABLE quotas (owner text PRIMARY KEY, cap int)") &&
         pg.exec("CREATE TABLE projects (owner text, proj text)") && pg.copy("quotas", ql) &&
         pg.copy("projects", pl) && pg.exec("CREATE INDEX ON projects (owner)");
  }
  // Gives the planner fresh statistics for the filled tables, so it has to come last. PostgreSQL
  // refuses VACUUM inside a transaction block.
  return ok && pg.exec("VACUUM ANALYZE");
}

// jobs.csv, owners.csv, machines.csv (and quotas.csv, projects.csv) in dir.
inline void writeCsv(const std::string& dir, const std::vector<jobRow>& jobs, bool extra) {
  // The streams flush and close when the function returns, so a reader may open the files only
  // after that.
  std::ofstream f(dir + "/jobs.csv");
  f << "owner,machine,cpus,mem,reqid\n";
  for (const auto& j : jobs)
    f << ownerName(j.owner) << ',' << machineName(j.machine) << ',' << j.cpus << ',' << j.mem << ',' << j.reqid << '\n';
  std::ofstream o(dir + "/owners.csv");
  o << "owner,grp\n";
  for (int i = 0; i < kOwners; ++i) o << ownerName(i) << ",grp" << i % 50 << '\n';
  std::ofstream m(dir + "/machines.csv");
  m << "machine,site,cores\n";
  for (int i = 0; i < kMachines; ++i) m << machineName(i) << ',' << siteName(i) << ',' << coresOf(i) << '\n';
  if (!extra) return;
  std::ofstream q(dir + "/quotas.csv");
  q << "owner,cap\n";
  std::ofstream p(dir + "/projects.csv");
  p << "owner,proj\n";
  for (int i = 0; i < kOwners; ++i) {
    // Arithmetic binds tighter than <<, so 100 + i % 7 is written as one number: owner 9 gets 102.
    q << ownerName(i) << ',' << 100 + i % 7 << '\n';
    for (int k = 0; k < kProjectsPerOwner; ++k) p << ownerName(i) << ",proj" << i * kProjectsPerOwner + k << '\n';
  }
}

}  // namespace bench
