// .views, .export, .exporters and .exporter: read-only looks at the server's
// materialized views and exporter definitions.
#include "repl/shell/shell_diag_views.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "repl/exec/exec.h"
#include "repl/shell/shell_diag.h"
#include "repl/shell/shell_session.h"
#include "rovel/dbrpc/client/catalog_client.h"
#include "rovel/record.h"

namespace repl {

namespace {

// Backslashes doubled, line feeds as \n and, with quotes, double quotes escaped.
std::string escapeText(std::string_view text, bool quotes) {
  // One pass over the source means that backslashes added here are not escaped again, which could
  // happen with one replacement after another.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Label values stand between double quotes in the output, so quotes are escaped here, unlike in a
// HELP text.
std::string promEscape(std::string_view text) { return escapeText(text, true); }

// Prints the shortest digits that read back as the same double, in plain form for decimal
// exponents from -4 to 5 and in scientific form otherwise. 123456 has exponent 5 and prints as
// 123456, whereas 1234567 prints as 1.234567e+06. 0.0001 stays plain and 0.00001 becomes 1e-05.
std::string promValue(double v) {
  // NaN and the infinities have no exponent to parse below, and the exposition format has its own
  // spellings for them.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Large enough for both conversions, so the error code is not looked at: the shortest scientific
  // form takes at most 24 characters, and the plain form is used only for small exponents.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string_view expText = sci.substr(sci.find('e') + 1);
  // from_chars accepts a minus sign but not a plus. If the plus stayed, exp would remain 0 and a
  // value such as 1e+20 would take the plain form.
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  int exp = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  if (exp < -4 || exp > 5) return std::string(sci);
  // Overwrites buf, which sci and expText still point into, so neither may be used after this
  // line.
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(r.ptr - buf));
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Colons are allowed in metric names but not in label names, hence the flag.
bool nameChar(char c, bool colon) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}

}  // namespace

std::string promName(std::string_view name, bool colon) {
  // Readers of the format reject a family whose name breaks its grammar, so
  // a view or attribute spelled with other characters is made readable.
  std::string out;
  // A name may not begin with a digit or be empty. An underscore is put in front, so the digit
  // itself survives: 9a-b becomes _9a_b.
  if (name.empty() || isDigit(name.front())) out += '_';
  for (char c : name) out += nameChar(c, colon) ? c : '_';
  return out;
}

namespace {

// Where the scanner stands between two tokens.
enum class Want { Value, ValueOrClose, KeyOrClose, Key, Colon, CommaOrClose, End };

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies the string token at s[i] (a double quote) to out; false when it is
// not a valid JSON string.
bool copyString(std::string_view s, size_t& i, std::string& out) {
  // The token is copied with its quotes and escapes untouched, so the value shown is spelled as it
  // was stored.
  const size_t start = i++;
  while (i < s.size()) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and would be rejected below
    // as control characters without this cast.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20) return false;
    if (c == '"') {
      ++i;
      out.append(s.substr(start, i - start));
      return true;
    }
    if (c == '\\') {
      // Steps onto the escaped character, so that an escaped quote does not end the string.
      if (++i >= s.size()) return false;
      const char e = s[i];
      if (e == 'u') {
        // Leaves i on the last hex digit; the shared increment at the end of the loop moves past
        // it.
        for (int k = 0; k < 4; ++k)
          if (++i >= s.size() || !isHex(s[i])) return false;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    ++i;
  }
  return false;
}

// Copies the number or literal at s[i] to out; false when there is none.
bool copyScalar(std::string_view s, size_t& i, std::string& out) {
  const size_t start = i;
  // Only the beginning is compared, so in truex the literal is taken and the x is left for
  // indentJSON, which rejects it as the next token.
  for (std::string_view lit : {"true", "false", "null"}) {
    if (s.substr(i, lit.size()) == lit) {
      i += lit.size();
      out.append(lit);
      return true;
    }
  }
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !isDigit(s[i])) return false;
  // Nothing but a fraction or exponent may follow a leading zero. From 012 only the 0 is taken,
  // and the caller then fails on the 1.
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    if (++i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !isDigit(s[i])) return false;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  // The number is copied as text and never converted, so long integers and forms such as 1.0 keep
  // every digit.
  out.append(s.substr(start, i - start));
  return true;
}

}  // namespace

// Walks the text once, with want naming what may come next and open holding the enclosing
// brackets. There is no recursion, so deep nesting cannot exhaust the call stack. On false, out
// may already hold part of the result, and the caller has to discard it. The prefix goes in front
// of every line but the first.
bool indentJSON(std::string_view s, std::string_view prefix, std::string& out) {
  std::vector<char> open;  // the enclosing '{' and '[', innermost last
  // Deep nesting grows the text with the square of its depth; past this the
  // text is better shown as stored.
  const size_t limit = 64 * s.size() + 65536;
  // The lambda cannot leave the loop itself, so it sets this flag and the loop stops at its next
  // round.
  bool tooLong = false;
  auto newline = [&] {
    out += '\n';
    out.append(prefix);
    out.append(2 * open.size(), ' ');
    tooLong = tooLong || out.size() > limit;
  };
  Want want = Want::Value;
  // The line break waits until a first member is seen, which is how {} and [] stay on one line.
  bool indentFirst = false;  // the first member of a container starts a new line
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  while (want != Want::End) {
    if (tooLong) return false;
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size()) return false;
    const char c = s[i];
    // The states that allow a close are entered only while a container is open, so open.back() is
    // valid here. After a comma the state is Key or Value, neither of which allows a close, so a
    // trailing comma as in [1,] is rejected.
    const bool closes = (c == '}' && (want == Want::KeyOrClose || want == Want::CommaOrClose) &&
                         open.back() == '{') ||
                        (c == ']' && (want == Want::ValueOrClose || want == Want::CommaOrClose) &&
                         open.back() == '[');
    if (closes) {
      // An empty container stays on its line.
      const bool empty = want != Want::CommaOrClose;
      // Popped before the line break, so that the closing bracket lines up with the line that
      // opened it.
      open.pop_back();
      if (!empty) newline();
      out += c;
      ++i;
      indentFirst = false;
      want = open.empty() ? Want::End : Want::CommaOrClose;
      continue;
    }
    switch (want) {
      case Want::CommaOrClose:
        if (c != ',') return false;
        out += ',';
        ++i;
        newline();
        want = open.back() == '{' ? Want::Key : Want::Value;
        continue;
      case Want::Colon:
        if (c != ':') return false;
        out += ": ";
        ++i;
        want = Want::Value;
        continue;
      default:
        break;
    }
    if (indentFirst) {
      newline();
      indentFirst = false;
    }
    if (want == Want::Key || want == Want::KeyOrClose) {
      if (c != '"' || !copyString(s, i, out)) return false;
      want = Want::Colon;
      continue;
    }
    if (c == '{' || c == '[') {
      out += c;
      ++i;
      open.push_back(c);
      indentFirst = true;
      want = c == '{' ? Want::KeyOrClose : Want::ValueOrClose;
      continue;
    }
    if (!(c == '"' ? copyString(s, i, out) : copyScalar(s, i, out))) return false;
    want = open.empty() ? Want::End : Want::CommaOrClose;
  }
  // Only white space may follow the value; it is kept as written.
  for (size_t k = i; k < s.size(); ++k)
    if (!isSpace(s[k])) return false;
  out.append(s.substr(i));
  return true;
}

namespace {

std::vector<std::string> sortedNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

void showExporters(Session& s, std::ostream& w) {
  auto list = s.executor.ListExporters();
  if (!list) {
    w << "error: " << list.error().message() << "\n";
    return;
  }
  if (list->empty()) {
    w << "no exporters\n";
    return;
  }
  // Sorted by name alone; exporters with equal names keep the order in which they were listed.
  std::stable_sort(list->begin(), list->end(),
                   [](const auto& a, const auto& b) { return a.Name < b.Name; });
  for (const auto& e : *list) {
    w << "  " << padChars(e.Name, 24) << " " << e.Kind << "\n";
  }
}

void showExporter(Session& s, std::ostream& w, std::string_view name) {
  if (name.empty()) {
    w << "usage: .exporter <name>\n";
    return;
  }
  auto def = s.executor.Exporter(name);
  if (!def) {
    w << "error: " << def.error().message() << "\n";
    return;
  }
  if (!def->Found) {
    w << "no exporter named " << base::Quote(name) << "\n";
    return;
  }
  w << "name:   " << def->Name << "\n";
  w << "kind:   " << def->Kind << "\n";
  // A config that cannot be indented is shown as stored. The assignment also throws away whatever
  // indentJSON had written before it failed. The prefix of eight spaces is as wide as the config
  // label, so continuation lines align under the first.
  if (!def->Config.empty()) {
    std::string text;
    if (!indentJSON(def->Config, "        ", text)) text = def->Config;
    w << "config: " << text << "\n";
  }
  // A second request, made after the definition has been printed. Its failure is therefore
  // reported inside the state line and does not replace the output.
  auto state = s.executor.ExporterStateSize(name);
  if (!state) {
    w << "state:  (error: " << state.error().message() << ")\n";
  } else if (state->second) {
    w << "state:  present (" << state->first << " bytes)\n";
  } else {
    w << "state:  none (not yet checkpointed)\n";
  }
}

void showViews(Session& s, std::ostream& w) {
  auto views = s.executor.ListViews();
  if (!views) {
    w << "error: " << views.error().message() << "\n";
    return;
  }
  if (views->empty()) {
    w << "no materialized views\n";
    return;
  }
  for (const auto& v : sortedNames(std::move(*views))) w << "  " << v << "\n";
}

// The labels are kept as finished text, braces included, and are empty for a record without any.
struct promSample {
  std::string labels;
  double value = 0;
};

// The prefixes decide the role of an attribute and are cut off before the name is printed.
// Attributes with neither are not exported.
constexpr std::string_view kLabelPrefix = "label_";
constexpr std::string_view kMetricPrefix = "metric_";

// The label text of one record, its attribute names sorted.
std::string labelText(const rovel::Rovel& rec, const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!n.starts_with(kLabelPrefix)) continue;
    const rovel::Value v = rec.EvaluateAttr(n);
    const std::string text = v.IsString() ? std::string(v.StringView()) : v.String();
    // The first label opens the brace and later ones add a comma, so a record without labels
    // yields no braces. Owner a and Env b give {Env="b",Owner="a"}.
    out += out.empty() ? "{" : ",";
    out += promName(std::string_view(n).substr(kLabelPrefix.size()), false);
    out += "=\"";
    out += promEscape(text);
    out += '"';
  }
  if (!out.empty()) out += '}';
  return out;
}

// A HELP text reads only the escapes \\ and \n; the backslashes of a quoted
// name are doubled so that readers take them as written.
std::string helpText(std::string_view text) { return escapeText(text, false); }

// Collects all samples before writing, because the format wants the samples of a metric together
// under one HELP and TYPE pair, while the rows arrive record by record. A failure to fetch the
// rows returns before any output.
base::Status exportView(Session& s, std::ostream& w, std::string_view view) {
  VELMAR_ASSIGN_OR_RETURN(auto rows, s.executor.ViewRows(view));
  std::unordered_map<std::string, std::vector<promSample>> samples;
  std::vector<std::string> metrics;  // in the order first met
  for (const auto& rec : rows) {
    if (!rec) continue;
    const auto names = sortedNames(rec->GetAttributes());
    const std::string labels = labelText(*rec, names);
    for (const auto& n : names) {
      if (!n.starts_with(kMetricPrefix)) continue;
      // A metric attribute that does not evaluate to a number is skipped; the other metrics of the
      // record still count.
      auto num = rec->EvaluateAttr(n).NumberValue();
      if (!num) continue;
      // View and metric are joined before cleaning, so the rule on leading digits applies to the
      // view's name only: view v with metric_9x gives v_9x.
      const std::string metric =
          promName(std::string(view) + "_" + std::string(std::string_view(n).substr(kMetricPrefix.size())), true);
      auto [it, added] = samples.try_emplace(metric);
      // Recorded once per name, so each entry of metrics has its samples in the map and the lookup
      // below creates none.
      if (added) metrics.push_back(metric);
      it->second.push_back(promSample{labels, *num});
    }
  }
  std::sort(metrics.begin(), metrics.end());
  for (const auto& m : metrics) {
    w << "# HELP " << m << " Materialized view " << helpText(base::Quote(view)) << " metric.\n";
    w << "# TYPE " << m << " gauge\n";
    for (const auto& smp : samples[m]) w << m << smp.labels << " " << promValue(smp.value) << "\n";
  }
  return {};
}

// A failure to list the views ends the command. A failure in a single view becomes a comment line,
// which readers of the format skip, and the remaining views are still exported.
void exportViews(Session& s, std::ostream& w, std::string_view only) {
  std::vector<std::string> views;
  if (!only.empty()) {
    views.emplace_back(only);
  } else {
    auto list = s.executor.ListViews();
    if (!list) {
      w << "error: " << list.error().message() << "\n";
      return;
    }
    views = sortedNames(std::move(*list));
  }
  for (const auto& v : views) {
    if (auto st = exportView(s, w, v); !st) w << "# error exporting " << v << ": " << st.error().message() << "\n";
  }
}

}  // namespace

void cmdViews(Session& s, std::ostream& w, std::string_view) { showViews(s, w); }
void cmdExport(Session& s, std::ostream& w, std::string_view rest) { exportViews(s, w, base::TrimSpace(rest)); }
void cmdExporters(Session& s, std::ostream& w, std::string_view) { showExporters(s, w); }
void cmdExporter(Session& s, std::ostream& w, std::string_view rest) { showExporter(s, w, base::TrimSpace(rest)); }

}  // namespace repl
