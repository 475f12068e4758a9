/*
 * Performs one blocking GET on a fresh libcurl handle and reduces the outcome to a status code,
 * with 0 for failure. The options become handle settings, and the callbacks steer the running
 * transfer: one swallows the body, one cuts it off, and one polls the stop token. Apart from the
 * one-time library set-up, calls share no state.
 */
#include "platform/http_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tavrin {

namespace {

// Claiming every byte as handled lets the transfer run to its end.
size_t keep_body(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }
// Ends the transfer at the first body bytes: the status is known by then.
size_t stop_at_body(char*, size_t, size_t, void*) { return 0; }

int on_progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Any non-zero value makes libcurl abort, which ends in a result of 0.
  return static_cast<std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

int http_get_status(const std::string& url, const HttpGetOptions& o, std::stop_token stop) {
  static std::once_flag init;
  // Global set-up must not run twice at once when several threads make their first call.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return 0;
  CURL* c = h.get();
  // At least 1, because libcurl reads a connect timeout of 0 as its long default.
  const long wait_ms = static_cast<long>(std::max<int64_t>(1, o.wait_limit.count()));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!o.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  if (o.https_only) {
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (o.direct) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl uses its built-in bundle path; honour the same override that the
  // relay link's TLS context honours.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, wait_ms);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Whole seconds, rounded up: 1500 ms gives 2. Rounding down could give 0, which turns the stall
  // check off.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(wait_ms / 1000.0)));
  if (o.total_limit.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_limit.count()));
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, o.read_body ? keep_body : stop_at_body);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  // Points at this call's own copy of the token, which outlives the transfer.
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
  const CURLcode rc = curl_easy_perform(c);
  // Aborting the body on purpose ends with a write error; the status is known by then.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && !o.read_body)) return 0;
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int>(code);
}

}  // namespace tavrin
