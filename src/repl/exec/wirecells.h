// The cells of encoded rows read without their records: what a plain SELECT
// shows of a row whose values it reads are literals.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace repl {

// Reads the cells of one inline-names encoded row under a fixed list of
// attribute names (ASCII; a name may stand more than once), each as
// valueDisplay writes the value the row's record gives for that name. Declines
// (false) every row whose record could read otherwise: bytes it cannot walk, a
// name beyond ASCII or met twice in any case, a value that is not a literal.
// Reused from row to row; allocates only as the cells grow. Any bytes at all
// are safe to pass. One thread at a time.
class wireCellReader {
 public:
  explicit wireCellReader(const std::vector<std::string>& names);
  bool read(std::string_view row, std::vector<std::string>& cells) { return match(row) && this->cells(cells); }
  // Finds the names' value nodes in row, under the same refusals as read.
  bool match(std::string_view row);
  // After a match: the value node of the i-th name, or none where the row lacks it.
  std::optional<std::string_view> node(size_t i) const {
    return seen_[i] ? std::optional<std::string_view>(nodes_[i]) : std::nullopt;
  }

 private:
  bool cells(std::vector<std::string>& row);

  std::map<std::string, std::vector<size_t>, std::less<>> byName_;
  std::vector<std::string_view> nodes_;
  std::vector<uint8_t> seen_;
  std::string lower_;
};

}  // namespace repl
