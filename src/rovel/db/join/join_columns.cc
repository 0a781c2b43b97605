/*
 * Compiles column expressions into a short plan and fills one row of values from it. The
 * constructor marks each column as a slot read, a constant undefined or a tree, and fill follows
 * those marks for every joined row. With a heldValues, fill also remembers literals by row number,
 * and keep stores them with their string bytes in shared chunks. Such a cache belongs to one
 * filler, since its entries are matched to columns by position.
 */
#include "rovel/db/join/join_columns.h"

#include <algorithm>
#include <cstring>

#include "rovel/record.h"

namespace rovel::db {

namespace {

bool asciiOnly(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// lower must already be in lower case; only the listed names are folded here.
bool listsName(const std::vector<std::string>& names, const std::string& lower) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return ast::LowerName(n) == lower; });
}

}  // namespace

columnFiller::columnFiller(const joinPlan& plan, const std::vector<ast::ExprPtr>& exprs) {
  std::vector<std::string> aliases;
  for (const auto& a : plan.aliases) aliases.push_back(ast::LowerName(a));
  auto scopeName = [&](const std::string& lower) {
    // A name the composite itself answers: a side's record, or the clock.
    return lower == "currenttime" || std::find(aliases.begin(), aliases.end(), lower) != aliases.end();
  };
  for (const auto& e : exprs) {
    col c;
    c.expr = e;
    auto [side, attr] = selectedSideAttr(e.get(), plan.aliases);
    if (side >= 0 && asciiOnly(attr) && asciiOnly(plan.aliases[static_cast<size_t>(side)])) {
      const std::string lower = ast::LowerName(attr);
      const auto k = static_cast<size_t>(side);
      if (!scopeName(lower) && aliases[k] != "currenttime") {
        c.side = k;
        c.attr = std::move(attr);
        c.key = wire::NameLookup::Key::Of(c.attr);
        const auto& proj = plan.projects[k];
        // Outside the projection the side's record lacks it: the lookup then
        // reaches the composite, which holds only sides.
        c.kind = proj && !listsName(*proj, lower) ? col::how::undefined : col::how::slot;
      }
    }
    cols_.push_back(std::move(c));
  }
}

// Columns known to be undefined count too, as they need no tree either.
size_t columnFiller::direct() const {
  return static_cast<size_t>(std::count_if(cols_.begin(), cols_.end(), [](const col& c) { return c.kind != col::how::tree; }));
}

// Returns the number that stands for the value, 2 or more, since 0 and 1 have meanings of their
// own in at. Strings "a", "b", "a" get 2, 3, 2; values that aren't strings, and empty strings, are
// stored without a search for an equal one.
uint32_t columnFiller::heldValues::keep(col& k, Value v) {
  const auto place = [&k] { return static_cast<uint32_t>(k.vals.size() + 1); };  // 2 + the index pushed
  const std::string_view str = v.StringView();
  if (!v.IsString() || str.empty()) {
    k.vals.push_back(std::move(v));
    return place();
  }
  if (auto it = k.strs.find(str); it != k.strs.end()) return it->second;
  if (!bytes_) bytes_ = std::make_shared<chunks>();
  chunks& c = *bytes_;
  char* at = nullptr;
  // With strings over 16384 bytes kept apart, closing a chunk wastes less than that much of its
  // tail.
  if (str.size() > chunks::kChunk / 4) {
    // A long string takes a block of its own; the current chunk stays open.
    c.big.push_back(std::make_unique<char[]>(str.size()));
    at = c.big.back().get();
  } else {
    // used starts at kChunk, so the first short string opens a chunk and held.back() never meets
    // an empty list.
    if (c.used + str.size() > chunks::kChunk) {
      c.held.push_back(std::make_unique<char[]>(chunks::kChunk));
      c.used = 0;
    }
    at = c.held.back().get() + c.used;
    c.used += str.size();
  }
  std::memcpy(at, str.data(), str.size());
  k.vals.push_back(NewSharedStringValue(bytes_, std::string_view(at, str.size())));
  // The map key must view the copied bytes, because v and its own bytes may be gone after the
  // return.
  k.strs.emplace(std::string_view(at, str.size()), place());
  return place();
}

void columnFiller::fill(const joinPlan& plan, const joinSlots& rows, Value* out, const std::vector<uint32_t>* held,
                        heldValues* kept) const {
  RovelPtr composite;
  if (kept && kept->cols_.size() != cols_.size()) kept->cols_.resize(cols_.size());
  for (size_t i = 0; i < cols_.size(); ++i) {
    const col& c = cols_[i];
    if (c.kind == col::how::undefined) {
      out[i] = NewUndefinedValue();
      continue;
    }
    if (c.kind == col::how::slot) {
      const joinRow* r = c.side < rows.size() ? rows[c.side] : nullptr;
      if (!r) {
        out[i] = NewUndefinedValue();
        continue;
      }
      const uint32_t ord = kept && held && c.side < held->size() ? (*held)[c.side] : bucketIndex::kNoOrd;
      if (ord < heldValues::kMaxRows) {
        heldValues::col& k = kept->cols_[i];
        // Doubling keeps regrowth rare: row 5 on an empty table makes 6 entries, row 6 then makes
        // 12. The cap still leaves room for ord, which is below kMaxRows.
        if (ord >= k.at.size()) {
          const size_t n = std::min<size_t>(heldValues::kMaxRows, std::max<size_t>(ord + 1, 2 * k.at.size()));
          k.at.resize(n, 0);
        }
        uint32_t& a = k.at[ord];
        // First meeting with this row. Storing 1 for a non-literal spares later probes the lookup
        // and sends them straight to the composite.
        if (a == 0) {
          auto v = r->literal(c.attr, c.key);
          a = v ? kept->keep(k, std::move(*v)) : 1;
        }
        if (a >= 2) {
          out[i] = k.vals[a - 2];
          continue;
        }
      } else if (kept != nullptr) {
        // The row has no number that can be kept, so only the place where the name was last found
        // is carried from row to row.
        heldValues::col& k = kept->cols_[i];
        std::optional<Value> v = r->foundLiteral(c.key, &k.foundKeys, &k.foundAt);
        if (!v) v = r->literal(c.attr, c.key);
        if (v) {
          out[i] = std::move(*v);
          continue;
        }
      } else if (auto v = r->literal(c.attr, c.key)) {
        out[i] = std::move(*v);
        continue;
      }
    }
    // Reached by tree columns and by slots whose row gave no literal. The composite is built on
    // first need and shared by the row's remaining columns.
    if (!composite) composite = compositeRow(plan, rows);
    out[i] = c.expr ? composite->EvaluateExpr(c.expr) : NewUndefinedValue();
  }
}

}  // namespace rovel::db
