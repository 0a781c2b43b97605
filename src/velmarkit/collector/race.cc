#include "velmarkit/collector/race.h"

#include <cstdint>

namespace velmarkit::collector {
namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Whether address splits into host and port by the usual rules: a bracketed
// IPv6 literal is one host, an empty port counts, and several colons outside
// brackets do not split.
bool splitsHostPort(std::string_view a) {
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = a.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return false;
    rest.remove_prefix(1);
    return rest.find(':') == std::string_view::npos && rest.find_first_of("[]") == std::string_view::npos;
  }
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = a.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return false;
  return a.find_first_of("[]") == std::string_view::npos;
}

}  // namespace

std::string addDefaultCollectorPort(std::string_view address) {
  if (address.starts_with("<") || splitsHostPort(address)) return std::string(address);
  return std::string(address) + ":" + std::string(kDefaultCollectorPort);
}

std::vector<std::string> splitCollectorList(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  int64_t depth = 0;
  auto end = [&] {
    std::string_view t = trim(current);
    if (!t.empty()) out.push_back(addDefaultCollectorPort(t));
    current.clear();
  };
  // Commas, brackets and blanks are single bytes that never occur inside a
  // multi-byte UTF-8 character, so a byte walk keeps those characters whole.
  for (char c : text) {
    if (c == '<') {
      depth++;
    } else if (c == '>') {
      if (depth > 0) depth--;
    } else if (c == ',' && depth == 0) {
      end();
      continue;
    }
    current.push_back(c);
  }
  end();
  return out;
}

}  // namespace velmarkit::collector
