#include "rovel/db/join/join_columns.h"

#include <algorithm>

#include "rovel/record.h"

namespace rovel::db {

namespace {

bool asciiOnly(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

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

size_t columnFiller::direct() const {
  return static_cast<size_t>(std::count_if(cols_.begin(), cols_.end(), [](const col& c) { return c.kind != col::how::tree; }));
}

void columnFiller::fill(const joinPlan& plan, const joinSlots& rows, Value* out) const {
  RovelPtr composite;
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
      if (auto v = r->literal(c.attr, c.key)) {
        out[i] = std::move(*v);
        continue;
      }
    }
    if (!composite) composite = compositeRow(plan, rows);
    out[i] = c.expr ? composite->EvaluateExpr(c.expr) : NewUndefinedValue();
  }
}

}  // namespace rovel::db
