#include "repl/exec/format.h"

#include <algorithm>
#include <limits>
#include <map>
#include <ostream>
#include <unordered_map>

#include <utf8proc.h>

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
  const size_t w = displayWidth(text);
  if (w < width) line.append(width - w, ' ');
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

// Whether the cell of row i under column holds a real, as far as the records
// behind the rows tell: a text that only looks like a number stays as it is.
bool isReal(const Result& r, size_t i, std::string_view column) {
  const rovel::Rovel* rec = nullptr;
  if (r.Projected && i < r.Projected->size()) {
    rec = (*r.Projected)[i].get();
  } else if (r.Star && r.Ads && i < r.Ads->size()) {
    rec = (*r.Ads)[i].get();
  }
  return rec != nullptr && rec->EvaluateAttr(column).Type() == rovel::ValueType::Real;
}

void formatTable(std::ostream& os, const Result& r) {
  if (r.Columns.empty()) {
    os << "(no columns)\n";
    return;
  }
  // The cells as shown, kept only for rows where one differs from its text.
  std::vector<std::vector<std::string>> shown(r.Rows.size());
  for (size_t i = 0; i < r.Rows.size(); ++i) {
    const auto& row = r.Rows[i];
    for (size_t c = 0; c < row.size() && c < r.Columns.size(); ++c) {
      if (row[c].find("e+") == std::string::npos || !isReal(r, i, r.Columns[c])) continue;
      std::string cell = tableCell(row[c]);
      if (cell == row[c]) continue;
      if (shown[i].empty()) shown[i] = row;
      shown[i][c] = std::move(cell);
    }
  }
  auto rowAt = [&](size_t i) -> const std::vector<std::string>& { return shown[i].empty() ? r.Rows[i] : shown[i]; };
  std::vector<size_t> widths;
  widths.reserve(r.Columns.size());
  for (const auto& h : r.Columns) widths.push_back(displayWidth(h));
  for (size_t i = 0; i < r.Rows.size(); ++i) {
    const auto& row = rowAt(i);
    const size_t n = std::min(row.size(), widths.size());
    for (size_t c = 0; c < n; ++c) widths[c] = std::max(widths[c], displayWidth(row[c]));
  }
  std::string out;
  appendTableLine(out, r.Columns, widths);
  for (size_t c = 0; c < widths.size(); ++c) {
    if (c > 0) out.append("-+-");
    out.append(widths[c], '-');
  }
  out.push_back('\n');
  for (size_t i = 0; i < r.Rows.size(); ++i) {
    appendTableLine(out, rowAt(i), widths);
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
const RowRecords* recordSource(const Result& r) {
  if (r.Projected) return &r.Projected;
  if (r.Ads) return &r.Ads;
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

void writeJSONRecord(std::ostream& os, const rovel::RovelPtr& rec) {
  auto text = rec ? rovel::MarshalJSONWithPrivate(*rec) : base::Result<std::string>("{}");
  if (text) {
    os << *text << '\n';
  } else {
    os << "{\"error\":" << base::Quote(text.error().message()) << "}\n";
  }
}

// line is the caller's scratch, reused from row to row.
void writeJSONRow(std::ostream& os, const Result& r, const std::vector<std::string>& row, std::string& line) {
  // Byte order of keys; a repeated heading keeps its last column's cell.
  std::map<std::string_view, std::string_view> members;
  const size_t n = std::min(row.size(), r.Columns.size());
  for (size_t c = 0; c < n; ++c) members[r.Columns[c]] = row[c];
  // clear and push_back rather than assign("{"): g++ 12 at -O2 warns of a
  // restrict overlap in assign that cannot happen.
  line.clear();
  line.push_back('{');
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

void formatJSON(std::ostream& os, const Result& r) {
  std::string line;
  if (const auto* recs = recordSource(r)) {
    recs->Walk([&](const rovel::RovelPtr& rec) { writeJSONRecord(os, rec); });
    return;
  }
  for (const auto& row : r.Rows) writeJSONRow(os, r, row, line);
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

void writeRovelRecord(std::ostream& os, const rovel::RovelPtr& rec, bool oldSyntax) {
  if (rec) {
    writeRovel(os, *rec, oldSyntax);
  } else {
    writeRovel(os, *rovel::Rovel::New(), oldSyntax);
  }
}

void formatRovel(std::ostream& os, const Result& r, bool oldSyntax) {
  if (const auto* recs = recordSource(r)) {
    recs->Walk([&](const rovel::RovelPtr& rec) { writeRovelRecord(os, rec, oldSyntax); });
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

size_t displayWidth(std::string_view text) {
  size_t width = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    if (*p < 0x80) {  // the common case, without a decode
      width += 1;
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      width += 1;
      ++p;
      --left;
      continue;
    }
    width += static_cast<size_t>(std::max(0, utf8proc_charwidth(cp)));
    p += n;
    left -= n;
  }
  return width;
}

std::string tableCell(std::string_view cell) {
  // [-]d[.ddd]e+XX, as the executor writes a real: anything else stays.
  std::string_view s = cell;
  const bool neg = s.starts_with('-');
  if (neg) s.remove_prefix(1);
  const size_t e = s.find("e+");
  if (e == std::string_view::npos || e == 0 || e + 2 >= s.size() || s.size() - e > 5) return std::string(cell);
  const std::string_view mant = s.substr(0, e);
  const std::string_view expText = s.substr(e + 2);
  int exp = 0;
  for (char c : expText) {
    if (c < '0' || c > '9') return std::string(cell);
    exp = exp * 10 + (c - '0');
  }
  if (exp >= 21) return std::string(cell);
  std::string digits;
  size_t intDigits = 0;  // digits before the point in the mantissa
  bool point = false;
  for (char c : mant) {
    if (c == '.' && !point && !digits.empty()) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::string(cell);
    digits.push_back(c);
    if (!point) ++intDigits;
  }
  if (intDigits != 1 || (point && digits.size() == 1)) return std::string(cell);
  const size_t whole = intDigits + static_cast<size_t>(exp);
  std::string out = neg ? "-" : "";
  if (digits.size() <= whole) {
    out.append(digits).append(whole - digits.size(), '0');
  } else {
    out.append(digits, 0, whole).append(".").append(digits, whole);
  }
  return out;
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

void FormatResult(std::ostream& out, Result&& r, Format f) {
  if (!r.IsSelect || (f != Format::JSON && f != Format::Rovel && f != Format::RovelNew)) {
    FormatResult(out, static_cast<const Result&>(r), f);
    return;
  }
  // Each record is let go once written, with the sorted copy of its tree that
  // writing it cached: the output then holds one record's text at a time
  // instead of a second copy of the whole result.
  const bool json = f == Format::JSON;
  if (RowRecords* recs = r.Projected ? &r.Projected : r.Ads ? &r.Ads : nullptr) {
    if (recs == &r.Projected) r.Ads.reset();
    std::vector<std::vector<std::string>>().swap(r.Rows);
    recs->Drain([&](const rovel::RovelPtr& rec) {
      if (json) {
        writeJSONRecord(out, rec);
      } else {
        writeRovelRecord(out, rec, f == Format::Rovel);
      }
    });
    return;
  }
  std::string line;
  for (auto& row : r.Rows) {
    if (json) {
      writeJSONRow(out, r, row, line);
    } else {
      writeRovel(out, *rowRecord(r, row), f == Format::Rovel);
    }
    std::vector<std::string>().swap(row);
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
