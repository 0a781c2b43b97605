// A shared job-like data set for the columnar benchmarks: records of a
// batch queue (owner, cluster and process ids, status, requested cpus,
// memory and disk, an exit code absent from a third of the records, a
// command line), generated from a seed, with the same rows as CSV and as
// PostgreSQL COPY lines for the peers. The wide forms add a submission time
// rising with the row number and a real cpu time, derived from the row
// without drawing from the generator, so the narrow rows stay the same.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace bench {

inline const char* const kJobOwners[] = {"alice", "bob", "carol", "dave", "erin", "frank"};

struct jobRow {
  std::string owner;
  std::int64_t cluster = 0, proc = 0, status = 0, cpus = 0, memory = 0, disk = 0;
  bool hasExit = false;
  std::int64_t exitCode = 0;
  std::string cmd;

  std::int64_t qdate = 0;
  double remoteCpu = 0;
  std::string recordText() const {
    std::string t = "[ Owner = \"" + owner + "\"; ClusterId = " + std::to_string(cluster) +
                    "; ProcId = " + std::to_string(proc) + "; JobStatus = " + std::to_string(status) +
                    "; RequestCpus = " + std::to_string(cpus) + "; RequestMemory = " + std::to_string(memory) +
                    "; RequestDisk = " + std::to_string(disk) + "; Cmd = \"" + cmd + "\"";
    if (hasExit) t += "; ExitCode = " + std::to_string(exitCode);
    return t + " ]";
  }
  static std::string csvHeader() {
    return "Owner,ClusterId,ProcId,JobStatus,RequestCpus,RequestMemory,RequestDisk,Cmd,ExitCode\n";
  }
  std::string csvLine() const {
    return owner + "," + std::to_string(cluster) + "," + std::to_string(proc) + "," + std::to_string(status) + "," +
           std::to_string(cpus) + "," + std::to_string(memory) + "," + std::to_string(disk) + "," + cmd + "," +
           (hasExit ? std::to_string(exitCode) : "") + "\n";
  }
  std::string wideText() const {
    std::string t = recordText();
    t.resize(t.size() - 2);
    return t + "; QDate = " + std::to_string(qdate) + "; RemoteUserCpu = " + std::to_string(remoteCpu) + " ]";
  }
  static std::string wideCsvHeader() {
    std::string h = csvHeader();
    h.pop_back();
    return h + ",QDate,RemoteUserCpu\n";
  }
  std::string wideCsvLine() const {
    std::string l = csvLine();
    l.pop_back();
    return l + "," + std::to_string(qdate) + "," + std::to_string(remoteCpu) + "\n";
  }
  std::string widePgCopyLine() const {
    std::string l = pgCopyLine();
    l.pop_back();
    return l + "\t" + std::to_string(qdate) + "\t" + std::to_string(remoteCpu) + "\n";
  }
  // The same row as a line of PostgreSQL's COPY text format (no field
  // holds a tab or a backslash).
  std::string pgCopyLine() const {
    return owner + "\t" + std::to_string(cluster) + "\t" + std::to_string(proc) + "\t" + std::to_string(status) +
           "\t" + std::to_string(cpus) + "\t" + std::to_string(memory) + "\t" + std::to_string(disk) + "\t" + cmd +
           "\t" + (hasExit ? std::to_string(exitCode) : "\\N") + "\n";
  }
};

// Row i of the data set of the given seed (rows are drawn in order).
class jobCorpus {
 public:
  explicit jobCorpus(std::uint64_t seed) : rng_(seed) {}
  jobRow next(std::int64_t i) {
    jobRow r;
    r.owner = kJobOwners[rng_() % 6];
    r.cluster = 1000 + i / 50;
    r.proc = i % 50;
    r.status = 1 + static_cast<std::int64_t>(rng_() % 5);
    r.cpus = 1 + static_cast<std::int64_t>(rng_() % 16);
    r.memory = 512 + static_cast<std::int64_t>(rng_() % 65000);
    r.disk = static_cast<std::int64_t>(rng_() % 10000000);
    r.hasExit = rng_() % 3 != 0;
    r.exitCode = static_cast<std::int64_t>(rng_() % 4);
    r.cmd = "/opt/step" + std::to_string(rng_() % 1000);
    r.qdate = 1700000000 + 3 * i;
    r.remoteCpu = static_cast<double>(r.cpus) * 37.5 + static_cast<double>(i % 997) * 0.25;
    return r;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace bench
