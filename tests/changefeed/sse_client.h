// A server-sent-event reader on libcurl for the change feed's tests and
// benchmark: one transfer on its own thread, events kept as parsed JSON.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace changefeed_test {

// Reads one event stream with libcurl on a background thread and lets a test's thread wait for
// what has arrived. The constructor starts run(), which calls perform(); libcurl hands each chunk
// to feed(), which cuts it into frames and stores them under mu_. Each stored frame wakes the
// waiters on cv_, which recheck their condition under the same lock. With resume, run() opens the
// stream again until a stop or a status other than 200, and only then publishes the status and
// done_. Readers get copies, so their results stay valid while the transfer goes on.
class SseClient {
 public:
  using Clock = std::chrono::steady_clock;
  // Called on the transfer thread for every event, with its arrival time.
  using OnEvent = std::function<void(const nlohmann::json&, Clock::time_point)>;

  // With resume, a stream that ends (a lagged watch) is opened again from the
  // last cursor received, as a consumer does; a cursor in url must come last.
  explicit SseClient(std::string url, std::string bearer = "", OnEvent onEvent = {},
                     bool resume = false)
      : url_(std::move(url)), bearer_(std::move(bearer)), onEvent_(std::move(onEvent)),
        resume_(resume) {
    // Started in the constructor's body, when the members run() uses are already initialised. The
    // callback runs with mu_ held, so it must not call methods that lock mu_, nor Stop(), which
    // would join its own thread.
    th_ = std::thread([this] { run(); });
  }
  ~SseClient() { Stop(); }
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;

  void Stop() {
    // The flag comes before the join: onProgress() reads it and aborts the transfer, and without
    // it an open stream could block the join for good. On an idle stream libcurl calls
    // onProgress() about once a second, so this can take that long. A second call finds nothing to
    // join.
    stop_ = true;
    if (th_.joinable()) th_.join();
  }

  // Waits until pred(events) holds or the time passes; the events then.
  bool WaitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
               std::chrono::milliseconds d = std::chrono::milliseconds(10000)) {
    std::unique_lock l(mu_);
    // The end of the stream also ends the wait, so pred is asked once more to tell a match from a
    // stream that closed without one. pred runs under mu_ and must not call back into this object.
    return cv_.wait_for(l, d, [&] { return pred(events_) || done_; }) && pred(events_);
  }
  bool WaitCount(std::size_t n, std::chrono::milliseconds d = std::chrono::milliseconds(10000)) {
    return WaitFor([n](const auto& ev) { return ev.size() >= n; }, d);
  }
  bool WaitKind(const std::string& kind,
                std::chrono::milliseconds d = std::chrono::milliseconds(10000)) {
    return WaitFor(
        [&](const auto& ev) {
          for (const auto& e : ev) {
            if (e.is_object() && e.value("kind", "") == kind) return true;
          }
          return false;
        },
        d);
  }
  bool WaitHeartbeats(int n, std::chrono::milliseconds d) {
    std::unique_lock l(mu_);
    // Unlike WaitFor(), this does not look at done_, so a stream that ends early does not shorten
    // the wait.
    return cv_.wait_for(l, d, [&] { return heartbeats_ >= n; });
  }
  bool WaitDone(std::chrono::milliseconds d) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return done_; });
  }
  std::vector<nlohmann::json> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  // The events' JSON texts as they came.
  std::vector<std::string> Raw() {
    std::lock_guard l(mu_);
    return raw_;
  }
  long Status() {
    std::lock_guard l(mu_);
    // Stays 0 until run() has ended, so call WaitDone() first. After reconnects it is the last
    // transfer's status.
    return status_;
  }
  static std::string UrlEscapeText(const std::string& s) {
    // For example, a == "k" becomes a%20%3D%3D%20%22k%22. The result is libcurl's memory and is
    // copied before curl_free().
    char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
    std::string out(e);
    curl_free(e);
    return out;
  }
  int Reconnects() {
    std::lock_guard l(mu_);
    return reconnects_;
  }
  std::string Header() {
    std::lock_guard l(mu_);
    return header_;
  }

 private:
  static size_t onData(char* p, size_t size, size_t n, void* self) {
    static_cast<SseClient*>(self)->feed(std::string_view(p, size * n));
    // Any other count would make libcurl abort the transfer.
    return size * n;
  }
  static size_t onHeader(char* p, size_t size, size_t n, void* self) {
    auto* c = static_cast<SseClient*>(self);
    std::lock_guard l(c->mu_);
    c->header_.append(p, size * n);
    return size * n;
  }
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<SseClient*>(self)->stop_ ? 1 : 0;
  }
  void feed(std::string_view data) {
    // Taken before parsing and locking, so the arrival time leaves both out; events completed by
    // the same chunk share it.
    const auto now = Clock::now();
    buf_.append(data);
    std::size_t pos;
    // Chunks need not end where frames do. With data: {"a":1}, a blank line and da in buf_, pos is
    // 13, 15 characters are erased and da waits for the next chunk.
    while ((pos = buf_.find("\n\n")) != std::string::npos) {
      std::string frame = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      std::lock_guard l(mu_);
      if (frame == ": hb") {
        ++heartbeats_;
      } else if (frame.starts_with("data: ")) {
        // With exceptions off, bad JSON gives a discarded value instead of a throw on the transfer
        // thread. It is still stored, which keeps events_ and raw_ index for index, so predicates
        // check is_object() first.
        auto j = nlohmann::json::parse(frame.substr(6), nullptr, false);
        if (j.is_object() && j.contains("cursor") && j["cursor"].is_string()) {
          cursor_ = j["cursor"].get<std::string>();
        }
        if (onEvent_) onEvent_(j, now);
        events_.push_back(std::move(j));
        raw_.push_back(frame.substr(6));
      } else {
        body_ += frame;
      }
      cv_.notify_all();
    }
  }
  void run() {
    long code = perform(url_);
    while (resume_ && !stop_ && code == 200) {
      std::string cursor;
      {
        // The lock ends with this block: holding it through perform() would deadlock with feed().
        std::lock_guard l(mu_);
        cursor = cursor_;
        ++reconnects_;
      }
      // Drops an unfinished frame of the ended stream, which would otherwise be joined to the
      // first frame of the new one.
      buf_.clear();
      // Cuts an earlier cursor and whatever follows it: x?table=jobs&cursor=5 becomes
      // x?table=jobs. Without one, find() gives npos and the whole URL is kept.
      const std::string base = url_.substr(0, url_.find("&cursor="));
      code = perform(cursor.empty() ? url_ : base + "&cursor=" + UrlEscapeText(cursor));
    }
    std::lock_guard l(mu_);
    // Set under one lock with done_, so whoever sees the end also sees the status.
    status_ = code;
    done_ = true;
    cv_.notify_all();
  }
  long perform(const std::string& url) {
    CURL* h = curl_easy_init();
    curl_slist* hdrs = nullptr;
    if (!bearer_.empty()) hdrs = curl_slist_append(hdrs, ("Authorization: " + bearer_).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &SseClient::onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &SseClient::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    // libcurl calls the progress function only with this at 0; Stop() depends on it.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &SseClient::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_perform(h);
    long code = 0;
    // The code stays 0 if no response came, which also ends the resume loop in run().
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // libcurl does not copy the header list, so it is freed only after the transfer.
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(h);
    return code;
  }

  std::string url_;
  std::string bearer_;
  OnEvent onEvent_;
  const bool resume_;
  std::string buf_;  // transfer thread only
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  std::vector<std::string> raw_;
  std::string body_;
  std::string header_;
  int heartbeats_ = 0;
  int reconnects_ = 0;
  std::string cursor_;
  long status_ = 0;
  bool done_ = false;
  std::thread th_;
};

// A status of 0 means the transfer failed or timed out, even if part of the body arrived.
struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string contentType;
};

// One request: GET without a body, POST with one.
inline HttpAnswer HttpCall(const std::string& url, const std::string& bearer = "",
                           const std::string* body = nullptr) {
  HttpAnswer a;
  CURL* h = curl_easy_init();
  curl_slist* hdrs = nullptr;
  if (!bearer.empty()) hdrs = curl_slist_append(hdrs, ("Authorization: " + bearer).c_str());
  hdrs = curl_slist_append(hdrs, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole call, so a subscription that is granted and stays open ends here with status
  // 0.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  if (body != nullptr) {
    // Makes the request a POST. libcurl keeps only the pointer, so the caller's string must live
    // until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  // The plus turns the lambda into a plain function pointer, as the variadic curl_easy_setopt()
  // converts nothing itself.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION,
                   +[](char* p, size_t s, size_t n, void* out) {
                     static_cast<std::string*>(out)->append(p, s * n);
                     return s * n;
                   });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  if (curl_easy_perform(h) == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    char* ct = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
    // The text belongs to the handle and is copied before the cleanup; it is null when the answer
    // had no such header.
    if (ct != nullptr) a.contentType = ct;
  }
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  return a;
}

inline std::string UrlEscape(const std::string& s) { return SseClient::UrlEscapeText(s); }

}  // namespace changefeed_test
