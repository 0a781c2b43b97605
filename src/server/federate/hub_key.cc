/*
 * Builds hub row keys so that the length prefix counts the bytes of the lower-cased name, not of
 * the name passed in.
 */
#include "server/federate/hub_key.h"

#include "rovel/builtins/builtins_case.h"

namespace federate {

std::string lowerJobqd(std::string_view name) { return rovel::toLowerKeepBytes(name); }

std::string HubKey(std::string_view jobqd, std::string_view key) {
  std::string lower = lowerJobqd(jobqd);
  std::string out = std::to_string(lower.size());
  // The extra 2 covers the colons.
  out.reserve(out.size() + lower.size() + key.size() + 2);
  out.push_back(':');
  out.append(lower);
  out.push_back(':');
  out.append(key);
  return out;
}

}  // namespace federate
