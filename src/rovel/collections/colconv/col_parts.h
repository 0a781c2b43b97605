// Which attributes of a record the columns hold: those whose value is a
// scalar literal (never a sealed value) and whose name is neither private
// nor sealed at rest (sealed, any letter case). The rest stays with the
// record (the remnant of a converted segment), sealed values as stored.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "rovel/collections/wire/access.h"
#include "rovel/collections/wire/seal.h"
#include "rovel/private_attrs.h"

namespace rovel::collections {

template <typename Sealed>
bool toColumns(std::string_view name, std::string_view node, const Sealed& sealed) {
  return !wire::IsEncryptedNode(node) && wire::ScalarValue(node).has_value() && !IsPrivateAttribute(name) &&
         !sealed(name);
}

// The names a record holds more than once (any letter case). A lookup finds
// the last entry of such a name, so none of its entries goes to the columns:
// the record keeps them all, in order, and readers take it from the record.
class repeatedNames {
 public:
  // Reads the names of one record: walk(keep) must call keep(name, node) for
  // each entry in order, as a subset walk does.
  template <typename Walk>
  void read(Walk&& walk) {
    names_.clear();
    repeated_.clear();
    const auto note = [this](std::string_view n, std::string_view) {
      std::string& low = names_.emplace_back(n);
      for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return false;
    };
    walk(note);
    if (names_.size() < 2) return;
    std::sort(names_.begin(), names_.end());
    for (std::size_t i = 1; i < names_.size(); i++) {
      if (names_[i] == names_[i - 1] && (repeated_.empty() || repeated_.back() != names_[i]))
        repeated_.push_back(names_[i]);
    }
  }
  bool has(std::string_view n) const {
    if (repeated_.empty()) return false;
    for (const std::string& r : repeated_) {
      if (r.size() == n.size() && std::equal(r.begin(), r.end(), n.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
          }))
        return true;
    }
    return false;
  }

 private:
  std::vector<std::string> names_, repeated_;
};

}  // namespace rovel::collections
