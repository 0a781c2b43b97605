#include "repl/exec/format.h"

#include <algorithm>
#include <limits>
#include <map>
#include <ostream>
#include <unordered_map>

#include "base/ascii.h"
#include "base/format.h"
#include "rovel/ast/ast.h"
#include "rovel/json.h"
#include "rovel/record.h"
#include "rovel/text.h"

namespace repl {

namespace {

void appendPadded(std::string& line, std::string_view text, size_t width) {
  line.append(text);
  if (text.size() < width) line.append(width - text.size(), ' ');
}

// One table line: cells padded to their widths, joined by " | ".
void appendTableLine(std::string& out, const std::vector<std::string>& cells,
                     const std::vector<size_t>& widths) {
  const size_t n = std::min(cells.size(), widths.size());
  for (size_t c = 0; c < n; ++c) {
    if (c > 0) out.append(" | ");
    appendPadded(out, cells[c], widths[c]);
  }
  out.push_back('\n');
}

void formatTable(std::ostream& os, const Result& r) {
  if (r.Columns.empty()) {
    os << "(no columns)\n";
    return;
  }
  std::vector<size_t> widths;
  widths.reserve(r.Columns.size());
  for (const auto& h : r.Columns) widths.push_back(h.size());
  for (const auto& row : r.Rows) {
    const size_t n = std::min(row.size(), widths.size());
    for (size_t c = 0; c < n; ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string out;
  appendTableLine(out, r.Columns, widths);
  for (size_t c = 0; c < widths.size(); ++c) {
    if (c > 0) out.append("-+-");
    out.append(widths[c], '-');
  }
  out.push_back('\n');
  for (const auto& row : r.Rows) {
    appendTableLine(out, row, widths);
    if (out.size() >= (1u << 16)) {
      os << out;
      out.clear();
    }
  }
  const size_t n = r.Rows.size();
  out.append("(").append(std::to_string(n)).append(n == 1 ? " row" : " rows");
  if (r.Duration >= 1) out.append(" in ").append(fmtDuration(r.Duration));
  out.append(")\n");
  os << out;
}

// The records JSON and record text print, when the result carries any.
const std::vector<rovel::RovelPtr>* recordSource(const Result& r) {
  if (r.Projected) return &*r.Projected;
  if (r.Ads) return &*r.Ads;
  return nullptr;
}

// A rendered row as a record of string attributes named by the headings. An
// unindexed record keeps the column order in its text; a heading repeated in any
// case is one attribute with the first spelling and the last cell.
std::shared_ptr<rovel::Rovel> rowRecord(const Result& r, const std::vector<std::string>& row) {
  const size_t n = std::min(row.size(), r.Columns.size());
  std::vector<rovel::ast::AssignmentPtr> attrs;
  attrs.reserve(n);
  for (size_t c = 0; c < n; ++c) {
    attrs.push_back(std::make_shared<rovel::ast::AttributeAssignment>(
        r.Columns[c], std::make_shared<rovel::ast::StringLiteral>(row[c])));
  }
  return rovel::Rovel::NewView(std::make_shared<rovel::ast::Rovel>(rovel::dedupAssignments(attrs)));
}

void formatJSON(std::ostream& os, const Result& r) {
  std::string line;
  if (const auto* recs = recordSource(r)) {
    for (const auto& rec : *recs) {
      auto text = rec ? rovel::MarshalJSONWithPrivate(*rec) : base::Result<std::string>("{}");
      if (text) {
        os << *text << '\n';
      } else {
        os << "{\"error\":" << base::Quote(text.error().message()) << "}\n";
      }
    }
    return;
  }
  for (const auto& row : r.Rows) {
    // Byte order of keys; a repeated heading keeps its last column's cell.
    std::map<std::string_view, std::string_view> members;
    const size_t n = std::min(row.size(), r.Columns.size());
    for (size_t c = 0; c < n; ++c) members[r.Columns[c]] = row[c];
    line.assign("{");
    bool first = true;
    for (const auto& [k, v] : members) {
      if (!first) line.push_back(',');
      first = false;
      rovel::AppendJSONString(line, k);
      line.push_back(':');
      rovel::AppendJSONString(line, v);
    }
    line.append("}\n");
    os << line;
  }
}

void writeRovel(std::ostream& os, const rovel::Rovel& rec, bool oldSyntax) {
  if (!oldSyntax) {
    os << rec.StringWithPrivate() << '\n';
    return;
  }
  auto text = rovel::MarshalOldWithPrivate(rec);
  if (text) {
    os << *text << "\n\n";
  } else {
    // The old syntax cannot hold this record: say why on a comment line rather than
    // print text that would read back as something else.
    std::string msg = text.error().message();
    std::replace(msg.begin(), msg.end(), '\n', ' ');
    os << "# " << msg << "\n\n";
  }
}

void formatRovel(std::ostream& os, const Result& r, bool oldSyntax) {
  if (const auto* recs = recordSource(r)) {
    for (const auto& rec : *recs) {
      if (rec) {
        writeRovel(os, *rec, oldSyntax);
      } else {
        writeRovel(os, *rovel::Rovel::New(), oldSyntax);
      }
    }
    return;
  }
  for (const auto& row : r.Rows) writeRovel(os, *rowRecord(r, row), oldSyntax);
}

// d rounded to a multiple of m (m > 0), halfway away from zero, saturating.
int64_t roundDuration(int64_t d, int64_t m) {
  int64_t rem = d % m;
  if (d < 0) {
    rem = -rem;
    if (rem + rem < m) return d + rem;
    if (d < std::numeric_limits<int64_t>::min() + (m - rem)) return std::numeric_limits<int64_t>::min();
    return d - (m - rem);
  }
  if (rem + rem < m) return d - rem;
  if (d > std::numeric_limits<int64_t>::max() - (m - rem)) return std::numeric_limits<int64_t>::max();
  return d + (m - rem);
}

}  // namespace

const char* String(Format f) {
  switch (f) {
    case Format::JSON: return "json";
    case Format::Rovel: return "rovel";
    case Format::RovelNew: return "rovel-new";
    case Format::Arrow: return "arrow";
    default: return "table";
  }
}

base::Result<Format> ParseFormat(std::string_view text) {
  const std::string w = base::AsciiLower(base::TrimSpace(text));
  if (w.empty() || w == "table") return Format::Table;
  if (w == "json" || w == "jsonl") return Format::JSON;
  if (w == "rovel" || w == "rovel-old" || w == "old") return Format::Rovel;
  if (w == "rovel-new" || w == "new") return Format::RovelNew;
  if (w == "arrow" || w == "arrows" || w == "ipc") return Format::Arrow;
  return std::unexpected(base::Errorf(
      "unknown format {} (want table, json, rovel, rovel-new, or arrow)", base::Quote(text)));
}

void FormatResult(std::ostream& out, const Result& r, Format f) {
  if (!r.IsSelect) {
    out << r.Note;
    if (r.Duration >= 1) out << " (" << fmtDuration(r.Duration) << ")";
    out << '\n';
    return;
  }
  switch (f) {
    case Format::JSON: formatJSON(out, r); return;
    case Format::Rovel: formatRovel(out, r, true); return;
    case Format::RovelNew: formatRovel(out, r, false); return;
    default: formatTable(out, r); return;
  }
}

std::string fmtDuration(int64_t ns) {
  int64_t d = ns;
  if (d >= 1000) {
    if (d < 1000000) {
      d = roundDuration(d, 1000);
    } else if (d < 1000000000) {
      d = roundDuration(d, 10000);
    } else {
      d = roundDuration(d, 1000000);
    }
  }
  return base::FormatDuration(d);
}

std::optional<std::set<std::string>> repeatedHeaders(const std::vector<std::string>& columns) {
  std::unordered_map<std::string, std::vector<const std::string*>> byFold;
  for (const auto& c : columns) byFold[rovel::normalizeName(c)].push_back(&c);
  std::set<std::string> out;
  for (const auto& [fold, forms] : byFold) {
    if (forms.size() < 2) continue;
    for (const auto* f : forms) out.insert(*f);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace repl
