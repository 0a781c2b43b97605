#include "server/tracing/export.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/ascii.h"

namespace tracing {
namespace {

// The answer the collector gave to one request, or why there was none.
struct attemptResult {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::optional<std::chrono::seconds> retryAfter;
};

// What one request collects while it runs.
struct transfer {
  const base::Context* ctx;
  std::optional<std::chrono::seconds> retryAfter;
};

std::size_t discardBody(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Whole seconds of a Retry-After header; the date form is not followed.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  const std::size_t len = size * n;
  std::string_view line(data, len);
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size() && base::AsciiEqualFold(line.substr(0, kName.size()), kName)) {
    const std::string_view v = base::TrimSpace(line.substr(kName.size()));
    if (!v.empty() && v.size() <= 9 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      static_cast<transfer*>(user)->retryAfter = std::chrono::seconds(std::stol(std::string(v)));
  }
  return len;
}

// Ends the transfer once the export's context has.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<transfer*>(user)->ctx->Done() ? 1 : 0;
}

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool retryableStatus(long status) { return status == 429 || status == 502 || status == 503 || status == 504; }

bool retryableFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

}  // namespace

urlAuthority authorityOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  return {from, std::min(url.find_first_of("/?#", from), url.size())};
}

std::string RedactURL(std::string_view url) {
  const auto [from, end] = authorityOf(url);
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(url);
  const std::size_t colon = url.substr(0, at).find(':', from);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

void curlEasyCleanup::operator()(void* handle) const { curl_easy_cleanup(handle); }

HTTPExporter::HTTPExporter(HTTPExporterOptions opts) : opts_(std::move(opts)), shownURL_(RedactURL(opts_.URL)) {
  initCurl();
}

namespace {

// h: the exporter's handle, whose open connection to the collector later
// requests reuse.
attemptResult post(CURL* h, const HTTPExporterOptions& o, const base::ContextPtr& ctx, const std::string& body) {
  attemptResult r;
  if (h == nullptr) {
    r.rc = CURLE_FAILED_INIT;
    return r;
  }
  curl_easy_reset(h);
  transfer t{ctx.get(), std::nullopt};
  auto timeout = o.Timeout;
  if (auto left = ctx->TimeLeft())
    timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(*left) + std::chrono::milliseconds(1));
  curl_easy_setopt(h, CURLOPT_URL, o.URL.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (!o.CAFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.CAFile.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-protobuf");
  headers = curl_slist_append(headers, "Expect:");
  if (!o.Token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + o.Token).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  r.rc = curl_easy_perform(h);
  if (r.rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  r.retryAfter = t.retryAfter;
  return r;
}

// The last failure of a batch whose context ended, which stays testable.
base::Error gaveUp(const base::Error& last, const base::Context& ctx) {
  const base::Error why = ctx.Err().value_or(base::ErrCanceled);
  return base::Error::WithCauses(last.message() + " (gave up: " + why.message() + ")", {why});
}

}  // namespace

base::Status HTTPExporter::Export(const base::ContextPtr& ctx, std::span<const SpanData> spans) {
  if (spans.empty()) return {};
  if (!handle_) handle_.reset(curl_easy_init());
  const std::string& body = encoder_.Encode(opts_.Resource, opts_.Scope, spans);
  const std::string what = fmt::format("tracing: export of {} spans to {}", spans.size(), shownURL_);
  auto backoff = opts_.Backoff;
  for (;;) {
    const attemptResult r = post(handle_.get(), opts_, ctx, body);
    if (r.rc == CURLE_OK && r.status >= 200 && r.status < 300) return {};
    base::Error failed = r.rc == CURLE_OK ? base::Errorf("{}: HTTP status {}", what, r.status)
                                          : base::Errorf("{}: {}", what, curl_easy_strerror(r.rc));
    if (ctx->Done()) return std::unexpected(gaveUp(failed, *ctx));
    const bool retry = r.rc == CURLE_OK ? retryableStatus(r.status) : retryableFailure(r.rc);
    if (!retry) return std::unexpected(failed);
    auto wait = backoff;
    if (r.retryAfter) wait = std::chrono::duration_cast<std::chrono::milliseconds>(*r.retryAfter);
    wait = std::min(wait, opts_.MaxBackoff);
    backoff = std::min(backoff * 2, opts_.MaxBackoff);
    // An attempt after the deadline could not be waited for: give up now,
    // so a shutdown does not sit out its deadline on a dead collector.
    if (auto left = ctx->TimeLeft(); left && *left <= wait) {
      return std::unexpected(base::Error::WithCauses(failed.message() + " (gave up: no time left to retry)",
                                                     {base::ErrDeadlineExceeded}));
    }
    if (ctx->WaitFor(wait)) return std::unexpected(gaveUp(failed, *ctx));
  }
}

}  // namespace tracing
