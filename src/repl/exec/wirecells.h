// The cells of encoded rows and of old-syntax text rows read without their
// records: what a plain SELECT shows of a row whose values it reads are literals.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/parser/old_literals.h"
#include "rovel/value.h"

namespace repl {

// What both cell readers keep: the names asked for, folded, and the part of
// the row each was found under (Slot). Reused from row to row.
template <typename Slot>
class cellSlots {
 protected:
  explicit cellSlots(const std::vector<std::string>& names);
  void clear();
  // Puts slot at every position of name (ASCII); false where one was filled
  // already in this row, the name met twice in any case. at is the name's
  // place in its row.
  bool claim(std::string_view name, const Slot& slot, size_t at);

  using nameMap = std::map<std::string, std::vector<size_t>, std::less<>>;
  nameMap byName_;
  std::vector<Slot> slots_;
  std::vector<uint8_t> seen_;
  std::string lower_;
  // The entry the name at each place of the last rows read found (end where
  // none): a table's rows mostly name the same attributes in the same order,
  // so the same bytes at the same place skip the fold and the look-up.
  struct lastName {
    std::string name;
    nameMap::const_iterator it;
  };
  // A copy or a move forgets them: they point into the map they came from.
  struct lastNames {
    std::vector<lastName> v;
    lastNames() = default;
    lastNames(const lastNames&) {}
    lastNames& operator=(const lastNames&) {
      v.clear();
      return *this;
    }
  };
  lastNames last_;
};

// Reads the cells of one inline-names encoded row under a fixed list of
// attribute names (ASCII; a name may stand more than once), each as
// valueDisplay writes the value the row's record gives for that name. Declines
// (false) every row whose record could read otherwise: bytes it cannot walk, a
// name beyond ASCII or met twice in any case, a value that is not a literal.
// Reused from row to row; allocates only as the cells grow. Any bytes at all
// are safe to pass. One thread at a time.
class wireCellReader : cellSlots<std::string_view> {
 public:
  explicit wireCellReader(const std::vector<std::string>& names) : cellSlots(names) {}
  bool read(std::string_view row, std::vector<std::string>& cells) { return match(row) && this->cells(cells); }
  // Finds the names' value nodes in row, under the same refusals as read.
  bool match(std::string_view row);
  // After a match: the value the row's record gives the i-th name (a string
  // views the row's bytes); none where only the record can tell.
  std::optional<rovel::Value> value(size_t i) const;

 private:
  bool cells(std::vector<std::string>& row) const;
};

// As wireCellReader, over an old-syntax text row (one `name = value` a line), or
// with bracketed set over a bracketed record text: declines every row the
// tree-free reader of that text declines (see rovel/parser/old_literals.h) and a
// row where a name asked for stands twice in any case.
class oldTextCellReader : cellSlots<rovel::parser::OldLiteral> {
 public:
  explicit oldTextCellReader(const std::vector<std::string>& names, bool bracketed = false)
      : cellSlots(names), bracketed_(bracketed) {}
  bool read(std::string_view row, std::vector<std::string>& cells) { return match(row) && this->cells(cells); }
  bool match(std::string_view row);
  std::optional<rovel::Value> value(size_t i) const;

 private:
  bool cells(std::vector<std::string>& row) const;

  bool bracketed_;
  std::vector<rovel::parser::OldLiteralAttr> attrs_;
};

// The reader of bracketed record texts.
class bracketedCellReader : public oldTextCellReader {
 public:
  explicit bracketedCellReader(const std::vector<std::string>& names) : oldTextCellReader(names, true) {}
};

}  // namespace repl
