// The federation's log lines: through the hub's logger when it has one, else
// through the process-wide log (tests capture that one). Fields alternate key
// and value; values are texts, numbers or errors.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "velmarkit/logging/logger.h"

namespace federate {

// A list of names as "[a b c]".
inline std::string listText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The space goes before each name but the first, so an empty list gives "[]".
    if (i) out.push_back(' ');
    out += names[i];
  }
  out.push_back(']');
  return out;
}

namespace internal {
inline std::string text(std::string_view s) { return std::string(s); }
inline std::string text(const std::string& s) { return s; }
// Without this overload a string literal would convert equally well to a string_view and to a
// std::string, and the call would be ambiguous.
inline std::string text(const char* s) { return s; }
inline std::string text(const base::Error& e) { return e.message(); }
inline std::string text(double v) { return fmt::format("{}", v); }
// Takes integers as they are; otherwise they would convert to double and large 64-bit values would
// lose digits.
template <class T>
  requires std::is_integral_v<T>
std::string text(T v) {
  return fmt::format("{}", v);
}

template <class... A>
std::vector<base::LogAttr> attrs(const A&... kv) {
  // A braced list is evaluated left to right, so keys and values stay in the order of the
  // arguments.
  std::vector<std::string> flat{text(kv)...};
  std::vector<base::LogAttr> out;
  // Pairs 0 and 1, 2 and 3, and so on. Testing i + 1 keeps the loop out of an empty list and
  // leaves out a last key that has no value.
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) out.push_back({flat[i], flat[i + 1]});
  return out;
}
}  // namespace internal

template <class... A>
void logDebug(const std::shared_ptr<velmarkit::logging::Logger>& l, std::string_view msg, const A&... kv) {
  // The hub's logger receives the fields with their own types; the process-wide log gets them
  // flattened to text by attrs. The other levels work the same way.
  if (l) {
    l->Debug(velmarkit::logging::General, msg, kv...);
  } else {
    base::LogDebug(std::string(msg), internal::attrs(kv...));
  }
}

template <class... A>
void logInfo(const std::shared_ptr<velmarkit::logging::Logger>& l, std::string_view msg, const A&... kv) {
  if (l) {
    l->Info(velmarkit::logging::General, msg, kv...);
  } else {
    base::LogInfo(std::string(msg), internal::attrs(kv...));
  }
}

template <class... A>
void logWarn(const std::shared_ptr<velmarkit::logging::Logger>& l, std::string_view msg, const A&... kv) {
  if (l) {
    l->Warn(velmarkit::logging::General, msg, kv...);
  } else {
    base::LogWarn(std::string(msg), internal::attrs(kv...));
  }
}

template <class... A>
void logError(const std::shared_ptr<velmarkit::logging::Logger>& l, std::string_view msg, const A&... kv) {
  if (l) {
    l->Error(velmarkit::logging::General, msg, kv...);
  } else {
    base::LogError(std::string(msg), internal::attrs(kv...));
  }
}

}  // namespace federate
