// Host information: the network report, its QR codes, and the load sample.
#if TAVRIN_QR_CODES
#include <qrencode.h>
#endif

#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "http/access.h"
#include "platform/netif.h"
#include "platform/procstat.h"
#include "platform/thread.h"
#include "routes/core_routes.h"
#include "util/mutex.h"

namespace tavrin {

namespace {

// One element of the report's "nics" array; its fields go out under the same names as in NicEntry.
json nic_json(const NicEntry& e) {
  json o = json::object();
  o["name"] = e.name;
  o["ip"] = e.ip;
  o["apipa"] = e.apipa;
  o["preferred"] = e.preferred;
  return o;
}

// Keeps one decimal by scaling: 12.34 becomes 123.4, rounds to 123 and comes back as 12.3.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

// Keeps both figures present as null, so a reader finds the same keys as in a good sample and
// tells the failure by "error".
json failed_sample(const std::string& error) {
  json o = json::object();
  o["cpu_pct"] = nullptr;
  o["ram_mb"] = nullptr;
  o["error"] = error;
  return o;
}

// One measurement of the own process over `window`.
json measure(std::chrono::milliseconds window) {
  // CPU time is read just before the clock here and again after the sleep; the same order at both
  // ends makes the two differences cover nearly the same span.
  CpuTime c0 = process_cpu_time();
  auto t0 = std::chrono::steady_clock::now();
  if (!c0.micros) return failed_sample(c0.error);
  std::this_thread::sleep_for(window);
  CpuTime c1 = process_cpu_time();
  auto t1 = std::chrono::steady_clock::now();
  if (!c1.micros) return failed_sample(c1.error);
  Resident rss = process_resident_bytes();
  if (!rss.bytes) return failed_sample(rss.error);
  double wall_us = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count());
  // Guards the division below against a zero interval.
  if (wall_us <= 0) return failed_sample("empty measuring window");
  json o = json::object();
  // CPU time over elapsed time, both in microseconds: 50000 used in a window of 200000 gives 25.0.
  // Nothing here divides by the number of cores.
  o["cpu_pct"] = round1(static_cast<double>(*c1.micros - *c0.micros) * 100.0 / wall_us);
  // Bytes to units of 1024 * 1024: 52428800 gives 50.0.
  o["ram_mb"] = round1(static_cast<double>(*rss.bytes) / 1048576.0);
  return o;
}

// The hand-off between one request and its measuring thread. Both hold it, so
// it stays valid for a thread that finishes after the request gave up.
struct SampleSlot {
  Mutex mu;
  std::condition_variable_any cv;
  // Empty until the thread has stored its result, success or failure; the request's wait tests
  // exactly this.
  std::optional<json> sample GUARDED_BY(mu);
};

// The parts are joined without escaping or brackets, so the address must be IPv4 and the token
// must already be fit for a query string.
std::string ipv4_link(const std::string& ip, int port, const char* page, const std::string& token) {
  return "http://" + ip + ":" + std::to_string(port) + page + "?tok=" + token;
}

}  // namespace

// All four arrays are filled in one pass over the interfaces, so position i means the same
// interface in each, and the QR route takes that position as its "i".
json network_report(const Service& svc) {
  std::vector<NicEntry> nics = get_all_nics();
  json ips = json::array(), list = json::array(), arb = json::array(), gra = json::array();
  for (const NicEntry& e : nics) {
    ips.push_back(e.ip);
    list.push_back(nic_json(e));
    arb.push_back(ipv4_link(e.ip, svc.PORT, "/", svc.control_token()));
    gra.push_back(ipv4_link(e.ip, svc.PORT, "/graphiste", svc.control_token()));
  }
  json o = json::object();
  o["ips"] = std::move(ips);
  o["nics"] = std::move(list);
  o["port"] = svc.PORT;
  o["urls_arbitre"] = std::move(arb);
  o["urls_graphiste"] = std::move(gra);
  o["controlToken"] = svc.control_token();
  return o;
}

void route_network(Handler& h, const Request& req) { h.json_response(req, spaced(network_report(h.svc))); }

// An empty result means no code could be made; send_qr_svg turns that into an error status.
std::string qr_svg(const std::string& text) {
#if !TAVRIN_QR_CODES
  // A build without a QR encoder (Windows): the QR routes answer 404, and the
  // pages hide the code.
  (void)text;
  return {};
#else
  struct QrDeleter {
    void operator()(QRcode* q) const { QRcode_free(q); }
  };
  // Version 0 lets the library pick the smallest symbol that fits at level M; a null result, for
  // instance for a text that is too long, ends as an empty string.
  std::unique_ptr<QRcode, QrDeleter> qr(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!qr || qr->width <= 0) return {};
  // Four light modules on each side form the quiet zone scanners need: a symbol 25 wide gives an
  // image 33 wide.
  const int w = qr->width, quiet = 4, size = w + 2 * quiet;
  std::string d;
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w;) {
      // Only the lowest bit of a module byte is its colour (1 is dark); the others describe the
      // module's role and must be masked off.
      if (!(qr->data[y * w + x] & 1)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < w && (qr->data[y * w + x + run] & 1)) ++run;
      // Each horizontal run of dark modules becomes one closed rectangle, which keeps the path
      // short: a run of 3 at x 2, y 0 gives "M6 4h3v1h-3z".
      d += "M" + std::to_string(x + quiet) + " " + std::to_string(y + quiet) + "h" + std::to_string(run) +
           "v1h-" + std::to_string(run) + "z";
      x += run;
    }
  }
  const std::string s = std::to_string(size);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + s + " " + s +
         "\" shape-rendering=\"crispEdges\"><rect width=\"" + s + "\" height=\"" + s +
         "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + d + "\"/></svg>\n";
#endif
}

void route_network_qr(Handler& h, const Request& req) {
  std::optional<std::string> page = query_value(req.query, "page");
  std::optional<std::string> index = query_value(req.query, "i");
  const char* suffix = nullptr;
  if (page && *page == "arbitre") suffix = "/";
  else if (page && *page == "graphiste") suffix = "/graphiste";
  // At most six digits and nothing else, so std::stoul below can neither throw nor overflow.
  if (!suffix || !index || index->empty() || index->size() > 6 ||
      index->find_first_not_of("0123456789") != std::string::npos) {
    h.empty(404);
    return;
  }
  const size_t i = std::stoul(*index);
  // The interfaces are read afresh, so an index from an earlier report may now mean another
  // interface, or be past the end and get a 404.
  std::vector<NicEntry> nics = get_all_nics();
  if (i >= nics.size()) {
    h.empty(404);
    return;
  }
  send_qr_svg(h, req, ipv4_link(nics[i].ip, h.svc.PORT, suffix, h.svc.control_token()));
}

void send_qr_svg(Handler& h, const Request& req, const std::string& text) {
  std::string svg = qr_svg(text);
  if (svg.empty()) {
    // With an encoder built in, an empty image is a failed encoding (500); without one the
    // resource does not exist (404).
    h.empty(TAVRIN_QR_CODES ? 500 : 404);
    return;
  }
  Headers hs;
  h.cors(req, hs);
  hs.emplace_back("Content-Type", "image/svg+xml");
  hs.emplace_back("Cache-Control", "no-store");  // the code carries the token
  h.send(200, hs, svg);
}

void route_perf(Handler& h, const Request& req) {
  json answer;
  if (!process_metrics_available()) {
    answer = json::object();
    answer["cpu_pct"] = nullptr;
    // Without live metrics the peak resident size stands in, given in KiB, hence 1024 and not
    // 1048576.
    if (auto kib = process_peak_rss_kib()) answer["ram_mb"] = round1(static_cast<double>(*kib) / 1024.0);
    else answer["ram_mb"] = nullptr;
  } else {
    auto slot = std::make_shared<SampleSlot>();
    const auto window = h.svc.settings.perf_window;
    // Starting the thread can throw std::system_error; that becomes a failed sample instead of
    // leaving the route.
    try {
      // The thread touches only the slot, never the Service, and ends after
      // its one measurement whether or not the request still waits.
      std::thread([slot, window] {
        set_thread_name("perf-sample");
        json s;
        try {
          s = measure(window);
        } catch (const std::exception& e) {
          s = failed_sample(e.what());
        } catch (...) {
          s = failed_sample("measurement failed");
        }
        {
          MutexLock g(slot->mu);
          slot->sample = std::move(s);
        }
        slot->cv.notify_all();
      }).detach();
      MutexLock lk(slot->mu);
      // The predicate is tested before sleeping, so a sample stored before the wait began is not
      // missed. The measurement sleeps for the whole of perf_window, so perf_wait must be longer
      // than that or the answer is the failed sample with an empty error.
      if (slot->cv.wait_for(lk, h.svc.settings.perf_wait, [&]() REQUIRES(slot->mu) { return slot->sample.has_value(); }))
        answer = std::move(*slot->sample);
      else
        answer = failed_sample("");
    } catch (const std::system_error& e) {
      answer = failed_sample(e.what());
    }
  }
  h.json_response(req, spaced(answer));
}

}  // namespace tavrin
