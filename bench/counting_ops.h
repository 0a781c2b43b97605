// An operations wrapper for the SQL benchmarks that counts the requests the
// server receives by operation, so a benchmark can say which path answered a
// statement. Counters are atomic; Take may run beside serving.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "rovel/dbrpc/frame.h"
#include "rovel/dbrpc/server/server.h"

namespace bench {

class CountingOps final : public rovel::dbrpc::Operations {
 public:
  explicit CountingOps(std::shared_ptr<rovel::dbrpc::Operations> next) : next_(std::move(next)) {}
  void streamed(rovel::dbrpc::Request& r, const rovel::dbrpc::FrameWriter& w) override {
    counts_[r.code & 0x7f].fetch_add(1, std::memory_order_relaxed);
    next_->streamed(r, w);
  }
  std::string handle(rovel::dbrpc::Request& r) override {
    counts_[r.code & 0x7f].fetch_add(1, std::memory_order_relaxed);
    return next_->handle(r);
  }
  void connEnded(uint64_t conn) override { next_->connEnded(conn); }
  std::optional<std::string> txnTable(uint64_t id) override { return next_->txnTable(id); }
  void stopWatch(uint64_t conn, uint64_t id) override { next_->stopWatch(conn, id); }
  void setProposeHook(rovel::dbrpc::ProposeFunc hook, bool wire) override { next_->setProposeHook(std::move(hook), wire); }

  // The operations received since the last call, by name.
  std::map<std::string, uint64_t> Take() {
    std::map<std::string, uint64_t> out;
    for (size_t i = 0; i < counts_.size(); i++) {
      const uint64_t n = counts_[i].exchange(0);
      if (n > 0) out[std::string(rovel::dbrpc::OpName(static_cast<uint8_t>(i)))] = n;
    }
    return out;
  }

 private:
  std::shared_ptr<rovel::dbrpc::Operations> next_;
  std::array<std::atomic<uint64_t>, 128> counts_{};
};

}  // namespace bench
