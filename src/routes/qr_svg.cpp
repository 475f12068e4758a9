// QR codes as SVG documents (libqrencode; none in a build without it) and the
// answer that carries one, for the network and relay links.
#if TAVRIN_QR_CODES
#include <qrencode.h>
#endif

#include <memory>

#include "routes/core_routes.h"

namespace tavrin {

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
  std::unique_ptr<QRcode, QrDeleter> qr(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!qr || qr->width <= 0) return {};
  const int w = qr->width, quiet = 4, size = w + 2 * quiet;
  std::string d;
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w;) {
      if (!(qr->data[y * w + x] & 1)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < w && (qr->data[y * w + x + run] & 1)) ++run;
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

void send_qr_svg(Handler& h, const Request& req, const std::string& text) {
  std::string svg = qr_svg(text);
  if (svg.empty()) {
    h.empty(TAVRIN_QR_CODES ? 500 : 404);
    return;
  }
  Headers hs;
  h.cors(req, hs);
  hs.emplace_back("Content-Type", "image/svg+xml");
  hs.emplace_back("Cache-Control", "no-store");  // the code carries the token
  h.send(200, hs, svg);
}

}  // namespace tavrin
