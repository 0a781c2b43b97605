/*
 * Checks the tables of a database directory and prints the findings for each, then a summary.
 * runFsck gets the list from findTables, collects one report per table and hands it to
 * writeFsckTable, which prints it and adds to the tally that writeFsckSummary reads at the end. A
 * table that cannot be checked is counted as damaged and the run goes on; a missing directory
 * name, a failed listing or an empty list of tables ends it with an error.
 */
#include "cmd/velmardb-cli/fsck.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "base/format.h"
#include "rovel/db/archive_config.h"
#include "rovel/db/master_keys.h"

namespace cli {

namespace collections = rovel::collections;

base::Result<std::vector<fsckTable>> findTables(base::Fs& fs, const std::string& dbDir, const std::string& filter) {
  std::vector<fsckTable> tables;
  for (const std::string_view sub : {"tables", "archives"}) {
    const std::string dir = dbDir + "/" + std::string(sub);
    auto entries = fs.ListDir(dir);
    if (!entries) {
      // A database need not have both subdirectories, so a missing one just adds no tables. Any
      // other listing error ends the search, since a partial list would pass for the whole
      // database.
      if (base::Is(entries.error(), base::ErrNotFound)) continue;
      return std::unexpected(base::Error::Wrap("reading " + dir, entries.error()));
    }
    for (const base::DirEntry& e : *entries) {
      if (!e.isDir) continue;
      // The prefix keeps an archive apart from a table of the same name, and runFsck later tells
      // archives by it, so the two places must agree.
      const std::string name = sub == "tables" ? e.name : "archives/" + e.name;
      // The filter matches either form: "jobs" selects both the table and the archive of that
      // name, "archives/jobs" only the archive.
      if (!filter.empty() && filter != e.name && filter != name) continue;
      tables.push_back(fsckTable{name, dir + "/" + e.name, std::nullopt, std::nullopt});
    }
  }
  // Makes the order of the output independent of the order in which the file system lists entries.
  std::sort(tables.begin(), tables.end(), [](const fsckTable& a, const fsckTable& b) { return a.Name < b.Name; });
  // Finding nothing is an error, so that a mistyped path or table name does not end in a report of
  // no damage.
  if (tables.empty()) {
    if (!filter.empty()) return std::unexpected(base::Errorf("no table named {} under {}", base::Quote(filter), dbDir));
    return std::unexpected(base::Errorf("no tables found under {} (is that the database directory?)", dbDir));
  }
  return tables;
}

namespace {

// The report's lines worth showing under a DAMAGED table: all but its head
// line and the readable count the table line already gives.
void writeDetails(std::ostream& w, const std::string& report) {
  // The view points into report, which must stay alive during the call. Trailing newlines are cut
  // first, or the loop would print an indented empty line at the end.
  std::string_view text = report;
  while (text.ends_with('\n')) text.remove_suffix(1);
  while (true) {
    const auto nl = text.find('\n');
    // On the last line nl is npos and substr takes all that remains, so text without a closing
    // newline is still printed in full.
    const std::string_view line = text.substr(0, nl);
    if (!line.starts_with("fsck ") && line.find("record(s) readable") == std::string_view::npos) {
      w << "  " << line << '\n';
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The files the table layer's open reads before any segment, checked by the
// table layer's own rules: a refusal there refuses the whole table.
void checkOpenFiles(base::Fs& fs, const std::string& dir, bool archive, collections::FsckReport& r) {
  // Refusals are added to the report itself, so this has to run before the table is printed and
  // judged. The configuration file is checked for archives only, the key files for both kinds.
  if (archive) {
    if (auto refused = rovel::db::archiveConfigRefusal(fs, dir))
      r.OpenRefusals.push_back({dir + "/" + std::string(rovel::db::kArchiveConfigFile), refused->message()});
  }
  if (auto refused = rovel::db::keyFilesRefusal(fs, dir)) r.OpenRefusals.push_back({refused->Path, refused->Err.message()});
}

// Under a table that is ok: what a crash left that the next open tidies away
// or leaves out, which is no damage but is said.
void writeCrashLeftovers(std::ostream& w, const std::string& report) {
  std::string_view text = report;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // The matched lines already begin with two blanks, so they end up indented by four.
    if (line.starts_with("  LEFTOVER ") || line.starts_with("  UNFINISHED ")) w << "  " << line << '\n';
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

void writeFsckTable(std::ostream& w, const fsckTable& t, fsckTally& tally) {
  // No report means the check itself failed. The table counts as damaged but adds nothing to the
  // record counts, as none are known.
  if (!t.Report) {
    ++tally.damaged;
    w << t.Name << ": CANNOT READ: " << (t.Err ? t.Err->message() : std::string()) << "\n\n";
    return;
  }
  const collections::FsckReport& r = *t.Report;
  const std::int64_t n = collections::fsckReadableRecords(r);
  const bool bad = collections::fsckDamaged(r);
  tally.readable += n;
  tally.unreadable += collections::fsckUnreadableRecords(r);
  tally.ignored += static_cast<std::int64_t>(r.Strays.size());
  w << fmt::format("{}: {} -- {} segment(s), {} record(s) readable\n", t.Name, bad ? "DAMAGED" : "ok",
                   r.Segments.size(), n);
  // Damage takes precedence: the fuller details are printed then, and the leftovers get their own
  // output only under a table that is ok.
  if (bad) {
    ++tally.damaged;
    writeDetails(w, r.String());
  } else if (!r.Leftovers.empty() || !r.Unfinished.empty()) {
    writeCrashLeftovers(w, r.String());
  }
  w << '\n';
}

void writeFsckSummary(std::ostream& w, std::size_t tables, const fsckTally& tally) {
  w << fmt::format("summary: {} record(s) readable across {} table(s)\n", tally.readable, tables);
  if (tally.damaged > 0) {
    w << fmt::format("{} table(s) damaged: {} unreadable record(s), {} ignored file(s)\n", tally.damaged,
                     tally.unreadable, tally.ignored);
    w << "nothing was modified; fsck only reads\n";
  } else {
    w << "no damage found\n";
  }
}

base::Result<int> runFsck(std::ostream& w, base::Fs& fs, const std::string& dbDir, const std::string& filter) {
  if (dbDir.empty()) {
    return std::unexpected(base::Error::New("no database directory: pass -dir, or set VELMARDB_DIR or SPOOL"));
  }
  VELMAR_ASSIGN_OR_RETURN(std::vector<fsckTable> tables, findTables(fs, dbDir, filter));
  w << "fsck " << dbDir << '\n' << tables.size() << " table(s)\n\n";
  fsckTally tally;
  for (fsckTable& t : tables) {
    auto report = collections::Fsck(fs, t.Dir);
    if (report) {
      // Only mutable tables keep a base codec file.
      const bool archive = t.Name.starts_with("archives/");
      // Both this and checkOpenFiles extend the report in place, so they must come before it is
      // moved into the table below.
      if (!archive) collections::fsckBaseCodec(fs, t.Dir, *report);
      checkOpenFiles(fs, t.Dir, archive, *report);
      t.Report = std::move(*report);
    } else {
      // The error is kept with its table and not returned, so one unreadable directory does not
      // hide the state of the others.
      t.Err = report.error();
    }
    writeFsckTable(w, t, tally);
    t.Report.reset();  // a table's findings are not needed once printed
  }
  writeFsckSummary(w, tables.size(), tally);
  w.flush();
  // The value is the number of damaged tables, unreadable ones included; 0 means that none was
  // found damaged.
  return tally.damaged;
}

}  // namespace cli
