// A stand-in OTLP collector on a loopback port for the export tests: it
// records every request and answers with the statuses it is told, then 200.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace tracing::testing {

struct receivedRequest {
  std::string path, contentType, authorization, body;
};

class standInCollector {
 public:
  // srv: a plain server, or an httplib::SSLServer with scheme "https".
  explicit standInCollector(std::unique_ptr<httplib::Server> srv = std::make_unique<httplib::Server>(),
                            std::string scheme = "http")
      : srv_(std::move(srv)), scheme_(std::move(scheme)) {
    srv_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu_);
      got_.push_back({req.path, req.get_header_value("Content-Type"), req.get_header_value("Authorization"), req.body});
      res.status = 200;
      if (!answers_.empty()) {
        res.status = answers_.front().first;
        if (!answers_.front().second.empty()) res.set_header("Retry-After", answers_.front().second);
        answers_.pop_front();
      }
      cv_.notify_all();
    });
    port_ = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    // A stop before the accept loop runs does nothing, and the loop would
    // then wait for good: the destructor may stop it only once it runs.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!srv_->is_running() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~standInCollector() {
    srv_->stop();
    thread_.join();
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path = "/v1/traces") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The next answers, each a status and a Retry-After value (empty: none).
  void answer(std::vector<std::pair<int, std::string>> answers) {
    std::lock_guard l(mu_);
    answers_.assign(answers.begin(), answers.end());
  }
  // Waits (generously) until n requests have come.
  bool waitRequests(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return got_.size() >= n; });
  }
  std::vector<receivedRequest> requests() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::string scheme_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;  // guards got_ and answers_
  std::condition_variable cv_;
  std::vector<receivedRequest> got_;
  std::deque<std::pair<int, std::string>> answers_;
};

}  // namespace tracing::testing
