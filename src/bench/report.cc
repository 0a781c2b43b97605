/*
 * Turns the raw counts of a benchmark run into rates, warnings and the printed report.
 * Report::String writes the table's readiness first, then sorts a copy of the samples and splits
 * it by Evaluated into two separately aligned groups. The warnings it prints are those already
 * stored in Readiness; ReadinessWarnings only computes a list and does not store it.
 */
#include "bench/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "rovel/dbrpc/client/wire_rows_client.h"

namespace bench {

bool Evaluated(std::string_view transport) { return transport == kValues || transport == kArrowFlightSQL; }

double Seconds(std::chrono::nanoseconds d) {
  // The cast truncates toward zero, so the remainder has the sign of the whole: 1500 ms gives 1 +
  // 0.5, and -1500 ms gives -1 - 0.5.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

double PerSecond(std::int64_t n, std::chrono::nanoseconds d) {
  // A cell that failed before it was timed has zero elapsed time; without this test its rate would
  // print as infinity or NaN.
  if (d.count() <= 0) return 0;
  return static_cast<double>(n) / Seconds(d);
}

double Sample::RowsPerSec() const { return PerSecond(Rows, Elapsed); }

// A megabyte here is 1048576 bytes, so 3145728 bytes in 2 s give 1.5.
double Sample::MBPerSec() const { return PerSecond(Bytes, Elapsed) / 1048576; }

double Sample::BytesPerRow() const {
  if (Rows == 0) return 0;
  return static_cast<double>(Bytes) / static_cast<double>(Rows);
}

std::string NoteFor(const std::optional<base::Error>& err) {
  if (!err) return "";
  // Is also matches when the sentinel has been wrapped with context; the fixed text then replaces
  // the whole message.
  if (base::Is(*err, rovel::dbrpc::ErrNoWireRows))
    return "wire rows unavailable: the server is too old for the opcode, or this table cannot serve them";
  return "failed: " + err->message();
}

std::vector<std::string> ReadinessWarnings(const Readiness& r, std::string_view constraint) {
  std::vector<std::string> w;
  // Strictly above, so a rate of exactly a quarter gives no warning.
  if (r.Escape.Measured && r.Escape.Rate() > 0.25)
    w.push_back(fmt::format(
        "{:.0f}% of sampled records were rebuilt from the arena rather than served from columns; if the projection "
        "names an EXPRESSION-valued attribute (MemoryUsage, Requirements) that is inherent -- a shipped ad carries "
        "the stored expression, not a computed value -- and the comparison is still valid, but only against another "
        "run with the same projection",
        100 * r.Escape.Rate()));
  if (r.Records == 0) w.emplace_back("the table is empty: this sweep measures an empty scan");
  // This warning and the coverage one below exclude each other, since they need opposite values of
  // Columnar.
  if (!r.Columnar && r.SealedSegments > 0)
    w.emplace_back("the columnar accelerator is off: projected attributes are rebuilt from each record");
  if (r.Columnar && r.CoveredSegments < r.SealedSegments)
    w.push_back(fmt::format(
        "columnar coverage is partial ({} of {} sealed segments): the uncovered ones are read from records",
        r.CoveredSegments, r.SealedSegments));
  // An empty constraint and "true" select every record, so an index would not help them and its
  // absence is not reported.
  if (r.ValueIndexes.empty() && r.CategoricalIndexes.empty() && !constraint.empty() && constraint != "true")
    w.emplace_back(
        "no index is built: a selective constraint is answered by a full scan, which is a property of the store's "
        "maintenance rather than of what is being compared");
  return w;
}

void SortSamples(std::vector<Sample>& samples) {
  std::stable_sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) {
    if (a.Transport != b.Transport) return a.Transport < b.Transport;
    // A limit of 0, printed as "all", comes before the positive limits of the same transport.
    return a.Limit < b.Limit;
  });
}

namespace {

std::string list(const std::vector<std::string>& names) { return fmt::format("[{}]", fmt::join(names, " ")); }

// Characters, not bytes, so that a column holding a multi-byte name lines up.
size_t width(std::string_view cell) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter counts
  // once.
  return static_cast<size_t>(
      std::count_if(cell.begin(), cell.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Left-aligned columns, each as wide as its widest cell plus two blanks; the
// last cell of a line is written as it is.
void writeAligned(std::string& out, const std::vector<std::vector<std::string>>& lines) {
  std::vector<size_t> widths;
  for (const auto& cells : lines)
    for (size_t i = 0; i + 1 < cells.size(); ++i) {
      // Rows may differ in length, so the list grows as longer ones are met. The last cell of a
      // row is not measured, which keeps a long note from widening anything.
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], width(cells[i]));
    }
  for (const auto& cells : lines) {
    for (size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      // Cannot go below two blanks, because the width is the maximum over the same cells. In a
      // column 18 wide, the 11 characters of "  transport" are followed by 9 blanks.
      if (i + 1 < cells.size()) out.append(widths[i] + 2 - width(cells[i]), ' ');
    }
    out += '\n';
  }
}

void writeGroup(std::string& out, std::string_view title, const std::vector<const Sample*>& samples) {
  // A group without samples leaves out its title and header as well.
  if (samples.empty()) return;
  out += '\n';
  out += title;
  out += '\n';
  std::vector<std::vector<std::string>> lines = {
      {"  transport", "limit", "conc", "rows", "MB/s", "rows/s", "B/row", "note"}};
  for (const Sample* s : samples) {
    std::string note = s->Note;
    // The note takes precedence; the error's own message is printed only when no note was set.
    if (note.empty() && s->Err) note = s->Err->message();
    lines.push_back({"  " + s->Transport, s->Limit <= 0 ? "all" : std::to_string(s->Limit),
                     std::to_string(s->Concurrency), std::to_string(s->Rows), fmt::format("{:.1f}", s->MBPerSec()),
                     fmt::format("{:.0f}", s->RowsPerSec()), fmt::format("{:.1f}", s->BytesPerRow()), note});
  }
  writeAligned(out, lines);
}

}  // namespace

std::string Report::String() const {
  // Inside Report the plain name Readiness means the member, so the type has to be qualified.
  const bench::Readiness& r = Readiness;
  std::string out = fmt::format("table {}", r.Table);
  if (r.Records > 0) out += fmt::format("  records={}", r.Records);
  if (!r.Plan.empty()) out += fmt::format("  plan={}", r.Plan);
  out += '\n';

  out += fmt::format("columnar={}", r.Columnar);
  if (r.SealedSegments > 0)
    out += fmt::format(" ({}/{} sealed segments covered)", r.CoveredSegments, r.SealedSegments);
  // One non-empty list is enough to print both, so the other may appear as [].
  if (!r.ValueIndexes.empty() || !r.CategoricalIndexes.empty())
    out += fmt::format("  indexes: value={} categorical={}", list(r.ValueIndexes), list(r.CategoricalIndexes));
  else
    out += "  indexes: none";
  if (r.Encrypted) out += "  encryption=on";
  out += '\n';

  // An unmeasured read gets its own text, since printing 0% would claim that nothing was rebuilt.
  if (r.Escape.Measured) {
    out += fmt::format("sampled read: {:.0f}% of {} records rebuilt from the arena", 100 * r.Escape.Rate(),
                       r.Escape.Visited);
  } else {
    out +=
        "sampled read: no server-side breakdown -- the server may not be aggregating query stats,\n"
        "              or the read ran on a path that does not report them (a table with no sealed\n"
        "              segments reports none). NOT the same as nothing having been rebuilt.";
  }
  out += '\n';
  for (const auto& w : r.Warnings) out += "WARNING: " + w + "\n";

  // SortSamples works in place and this method is const, so a copy is sorted and the caller's
  // order is kept.
  std::vector<Sample> sorted = Samples;
  SortSamples(sorted);
  std::vector<const Sample*> stored, evaluated;
  // The groups hold pointers into sorted, which must not be resized or reordered until both are
  // written.
  for (const Sample& s : sorted) (Evaluated(s.Transport) ? evaluated : stored).push_back(&s);
  writeGroup(out, "STORED form -- the ad carries the expression it was written with", stored);
  writeGroup(out, "EVALUATED form -- typed values, what a consumer with a schema (Arrow, SQL) needs", evaluated);

  out +=
      "\nThe two forms are different products, not two speeds of one: a rate from one says\n"
      "nothing about the other, and only rates within a group are comparable.\n";
  return out;
}

}  // namespace bench
