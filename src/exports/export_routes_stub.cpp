// Stand-in until the export routes exist.
#include "http/routes.h"

namespace tavrin {
void route_export_download(Handler& h, const Request&, const std::string&) { h.empty(404); }
void route_export_setdir(Handler& h, const Request&) { h.empty(404); }
void route_export_browse(Handler& h, const Request&) { h.empty(404); }
void route_export_open(Handler& h, const Request&) { h.empty(404); }
}  // namespace tavrin
