// A resolver that answers from tables, for tests: nothing reaches the
// network. It counts the calls it answers.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "velmarkit/authz/hostmatch.h"

namespace velmarkit::authz {

class FakeResolver final : public NameLookup {
 public:
  std::map<std::string, std::vector<std::string>> forward;  // host -> addresses
  std::map<std::string, std::vector<std::string>> reverse;  // address -> names
  std::atomic<int> forwardCalls{0};
  std::atomic<int> reverseCalls{0};

  base::Result<std::vector<std::string>> LookupAddr(std::string_view address, std::chrono::milliseconds) override {
    ++reverseCalls;
    auto it = reverse.find(std::string(address));
    if (it == reverse.end()) return std::unexpected(base::Error::New("no such host"));
    return it->second;
  }
  base::Result<std::vector<std::string>> LookupHost(std::string_view host, std::chrono::milliseconds) override {
    ++forwardCalls;
    auto it = forward.find(std::string(host));
    if (it == forward.end()) return std::unexpected(base::Error::New("no such host"));
    return it->second;
  }
};

}  // namespace velmarkit::authz
