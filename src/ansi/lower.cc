#include "ansi/lower.h"

#include <memory>

#include "base/ascii.h"

namespace ansi {

ColumnLookup KindsFromNames(const std::map<std::string, Kind>& kinds) {
  auto lowered = std::make_shared<std::map<std::string, Kind, std::less<>>>();
  for (const auto& [name, kind] : kinds) (*lowered)[base::AsciiLower(name)] = kind;
  return [lowered](std::string_view name) -> std::pair<Kind, bool> {
    auto it = lowered->find(base::AsciiLower(name));
    if (it == lowered->end()) return {KindNone, false};
    return {it->second, true};
  };
}

base::Error Unsupported::Error() const {
  return base::Error::WithCauses("unsupported predicate: " + Reason, {ErrUnsupported});
}

bool IsUnsupported(const base::Error& err) { return base::Is(err, ErrUnsupported); }

base::Result<std::string> Lower(std::string_view predicate, const ColumnLookup& columns) {
  (void)predicate;
  (void)columns;
  return std::unexpected(
      Unsupported{"no ANSI predicate form is lowered yet, so a WHERE clause cannot be read in the ansi dialect; "
                  "use `.dialect rovel` and write the condition in the record language"}
          .Error());
}

}  // namespace ansi
