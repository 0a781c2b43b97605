// Test helpers: an in-memory message transport whose far side the test plays.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rovel/dbrpc/client/client.h"
#include "rovel/dbrpc/transport.h"

namespace rovel::dbrpc::testing {

inline const base::Error ErrTestClosed = base::Error::Sentinel("test transport closed");

// Messages the test pushes come out of ReadMsg; WriteMsg collects what the
// code under test sends.
class FakeConn final : public MsgConn {
 public:
  base::Status Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  base::Result<std::string> ReadMsg() override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || !in_.empty(); });
    if (!in_.empty()) {
      std::string m = std::move(in_.front());
      in_.pop_front();
      return m;
    }
    return std::unexpected(readErr_ ? *readErr_ : ErrTestClosed);
  }
  base::Status WriteMsg(std::string_view frame) override {
    std::lock_guard l(mu_);
    if (closed_) return std::unexpected(ErrTestClosed);
    if (frame.size() > limit_) return std::unexpected(ErrFrameTooLarge);
    ++writes_;
    out_.emplace_back(frame);
    cv_.notify_all();
    return {};
  }
  base::Status WriteMsgs(std::span<const std::string> frames) override {
    std::lock_guard l(mu_);
    if (closed_) return std::unexpected(ErrTestClosed);
    for (const auto& f : frames)
      if (f.size() > limit_) return std::unexpected(ErrFrameTooLarge);
    ++batches_;
    ++writes_;
    for (const auto& f : frames) out_.emplace_back(f);
    cv_.notify_all();
    return {};
  }
  bool InputPending() override {
    std::lock_guard l(mu_);
    return !in_.empty();
  }
  // The far side.
  void push(std::string m) { pushAll({std::move(m)}); }
  // Several messages that arrive together: the reader finds them all pending.
  void pushAll(std::vector<std::string> ms) {
    std::lock_guard l(mu_);
    for (auto& m : ms) in_.push_back(std::move(m));
    cv_.notify_all();
  }
  void fail(base::Error err) {
    std::lock_guard l(mu_);
    readErr_ = std::move(err);
    closed_ = true;
    cv_.notify_all();
  }
  // The next frame the code under test wrote (waits for it).
  std::string next() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !out_.empty() || closed_; });
    if (out_.empty()) return {};
    std::string m = std::move(out_.front());
    out_.pop_front();
    return m;
  }
  size_t written() {
    std::lock_guard l(mu_);
    return out_.size();
  }
  void setLimit(size_t n) { limit_ = n; }
  // How many WriteMsgs calls wrote frames.
  size_t batches() {
    std::lock_guard l(mu_);
    return batches_;
  }
  // How many writes (WriteMsg or WriteMsgs) wrote frames.
  size_t writes() {
    std::lock_guard l(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_, out_;
  bool closed_ = false;
  std::optional<base::Error> readErr_;
  size_t limit_ = kTolvanMessageLimit;
  size_t batches_ = 0;
  size_t writes_ = 0;
};

// A client on a FakeConn whose far side the test plays.
struct FakeClient {
  FakeConn* conn;
  std::shared_ptr<Client> c;
  explicit FakeClient(std::vector<Client::Option> opts = {}) {
    auto fc = std::make_unique<FakeConn>();
    conn = fc.get();
    c = Client::NewClient(std::move(fc), std::move(opts));
  }
};

// The request id of a frame the client sent.
inline uint64_t idOf(std::string_view f) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(f[i]);
  return v;
}
// A status-1 item holding one string.
inline std::string item(uint64_t id, std::string_view s) {
  std::string f = resp(id, kStatusItem);
  putStr(f, s);
  return f;
}

// Request payload fields, each a text.
inline std::string texts(std::initializer_list<std::string_view> fields) {
  std::string s;
  for (auto f : fields) putStr(s, f);
  return s;
}

// Runs call(client) against a scripted peer that checks the one request's op
// and payload and answers it with status and body; returns what call returned.
template <typename F>
auto scripted(F call, op want, std::string_view wantPayload, int32_t status, std::string_view body) {
  FakeClient fc;
  auto fut = std::async(std::launch::async, [&] { return call(fc.c); });
  std::string f = fc.conn->next();
  EXPECT_GE(f.size(), kReqHeadLen);
  if (f.size() >= kReqHeadLen) {
    EXPECT_EQ(static_cast<uint8_t>(f[8]), static_cast<uint8_t>(want)) << String(want);
    EXPECT_EQ(f.substr(kReqHeadLen), wantPayload) << String(want);
  }
  std::string rep = resp(idOf(f), status);
  rep += body;
  fc.conn->push(std::move(rep));
  auto out = fut.get();
  (void)fc.c->Close();
  return out;
}

}  // namespace rovel::dbrpc::testing
