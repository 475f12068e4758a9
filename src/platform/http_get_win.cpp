// Windows back end of the probe client: WinHTTP, synchronous. Certificates are
// checked by WinHTTP against the system's trust store, with the host name.
//
// Time limits: resolve, connect, send, the wait for the answer's head and
// each receive wait are limited to wait_limit. The whole request and a stop
// request are enforced by closing the request handle from a watcher thread,
// which makes the pending WinHTTP call return with an error.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http_get.h"
#include "platform/win_text.h"
#include "util/mutex.h"

namespace tavrin {

namespace {

struct Handle {
  HINTERNET h = nullptr;
  explicit Handle(HINTERNET v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// Closes `request` when the total limit passes or stop is requested, unless
// the request finished first.
class Watcher {
 public:
  Watcher(std::atomic<HINTERNET>& request, std::chrono::milliseconds total, std::stop_token stop)
      : request_(request) {
    if (total.count() <= 0 && !stop.stop_possible()) return;
    const auto deadline = total.count() > 0 ? std::chrono::steady_clock::now() + total
                                            : std::chrono::steady_clock::time_point::max();
    thread_ = std::thread([this, deadline, stop] {
      MutexLock lk(mu_);
      while (!done_ && !stop.stop_requested() && std::chrono::steady_clock::now() < deadline)
        cv_.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
      if (!done_) {
        if (HINTERNET h = request_.exchange(nullptr)) WinHttpCloseHandle(h);
      }
    });
  }
  ~Watcher() {
    {
      MutexLock g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<HINTERNET>& request_;
  Mutex mu_;
  std::condition_variable_any cv_;
  bool done_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

int http_get_status(const std::string& url, const HttpGetOptions& o, std::stop_token stop) {
  if (stop.stop_requested()) return 0;
  std::wstring wurl = widen(url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  wchar_t host[256] = {0};
  wchar_t path[4096] = {0};
  uc.lpszHostName = host;
  uc.dwHostNameLength = static_cast<DWORD>(std::size(host));
  uc.lpszUrlPath = path;
  uc.dwUrlPathLength = static_cast<DWORD>(std::size(path));
  wchar_t extra[4096] = {0};
  uc.lpszExtraInfo = extra;
  uc.dwExtraInfoLength = static_cast<DWORD>(std::size(extra));
  if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &uc)) return 0;
  const bool https = uc.nScheme == INTERNET_SCHEME_HTTPS;
  if (!https && (o.https_only || uc.nScheme != INTERNET_SCHEME_HTTP)) return 0;

  const std::wstring agent = o.user_agent.empty() ? std::wstring(L"Tavrin") : widen(o.user_agent);
  Handle session(WinHttpOpen(agent.c_str(),
                             o.direct ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.h) return 0;
  const int wait = static_cast<int>(std::clamp<int64_t>(o.wait_limit.count(), 1, INT32_MAX));
  WinHttpSetTimeouts(session.h, wait, wait, wait, wait);
  if (https) {
    // TLS 1.2 and later only, as on the relay link.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
    protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
    if (!WinHttpSetOption(session.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      WinHttpSetOption(session.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
  }
  Handle connection(WinHttpConnect(session.h, host, uc.nPort, 0));
  if (!connection.h) return 0;
  const std::wstring target = std::wstring(path[0] ? path : L"/") + extra;
  std::atomic<HINTERNET> request{WinHttpOpenRequest(connection.h, L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                                    WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0)};
  if (!request.load()) return 0;
  int status = 0;
  {
    Watcher watcher(request, o.total_limit, stop);
    HINTERNET r = request.load();
    // Redirects: never from https to http; none at all unless asked for.
    DWORD policy = !o.follow_redirects ? WINHTTP_OPTION_REDIRECT_POLICY_NEVER
                                       : WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(r, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    // Waiting for the answer's head is a wait of its own in WinHTTP.
    DWORD head_wait = static_cast<DWORD>(wait);
    WinHttpSetOption(r, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_wait, sizeof head_wait);
    DWORD max_redirects = 10;
    WinHttpSetOption(r, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max_redirects, sizeof max_redirects);
    if (WinHttpSendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
        WinHttpReceiveResponse(r, nullptr)) {
      DWORD code = 0, size = sizeof code;
      if (WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                              &code, &size, WINHTTP_NO_HEADER_INDEX))
        status = static_cast<int>(code);
      if (status != 0 && o.read_body) {
        // The body is read to its end (and thrown away), so a stalled answer
        // counts as a failure as it would with any client.
        char buf[8192];
        for (;;) {
          DWORD got = 0;
          if (!WinHttpReadData(r, buf, sizeof buf, &got)) {
            status = 0;
            break;
          }
          if (got == 0) break;
        }
      }
    }
    if (stop.stop_requested()) status = 0;
  }
  if (HINTERNET h = request.exchange(nullptr)) WinHttpCloseHandle(h);
  return status;
}

}  // namespace tavrin
