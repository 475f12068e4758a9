// The export routes: downloads of the clock files and the export folder
// controls (set by path, choose in a dialog, open in the file manager).
#include <string>

#include "exports/export_dir.h"
#include "http/access.h"
#include "match/card_store.h"
#include "match/engine.h"
#include "platform/folder_picker.h"
#include "platform/opener.h"
#include "routes/routes.h"
#include "util/files.h"
#include "util/text.h"

namespace tavrin {

namespace {

// The body member as a text; anything that is not a text reads as missing.
std::string body_text(const Request& req, const char* key) {
  if (!req.body.is_object()) return "";
  auto it = req.body.find(key);
  if (it == req.body.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Every CR LF and every lone CR become LF.
std::string lf_only(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct DownloadType {
  const char* format;
  const char* content_type;
};

constexpr DownloadType kDownloads[] = {
    {"txt", "text/plain; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"xml", "application/xml; charset=utf-8"},
};

}  // namespace

namespace {

// A file of the export folder as a download: read as it lies there, never
// through a link (a link planted under the file's name reads as no file);
// a missing file is an empty answer (video software polls the clock files
// before the first export), or for a JSON file a 404 whose body is JSON, so
// that a script's fetch().json() reads it; where `missing_404` (a record that
// does not exist is not an empty record) a 404 in any case. A file that is
// not UTF-8 is a 500.
void send_export_file(Handler& h, const Request& req, const std::string& name, const char* content_type,
                      bool lf, bool missing_404 = false) {
  std::string text;
  FileRead file = read_regular_file(h.svc.export_dir() + "/" + name);
  const bool json_type = std::string_view(content_type).rfind("application/json", 0) == 0;
  if (missing_404 && file.kind == FileRead::Kind::kAbsent && !json_type) {
    h.empty(404);
    return;
  }
  if (file.kind == FileRead::Kind::kFailed ||
      (file.kind == FileRead::Kind::kRead && !is_valid_utf8(file.bytes))) {
    h.empty(500);
    return;
  }
  if (file.kind != FileRead::Kind::kRead && json_type) {
    h.send(404, {{"Content-Type", "application/json"}}, R"({"error": "not found"})");
    return;
  }
  if (file.kind == FileRead::Kind::kRead) text = lf ? lf_only(file.bytes) : std::move(file.bytes);
  Headers headers;
  h.cors(req, headers);
  headers.emplace_back("Content-Type", content_type);
  headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
  h.send(200, headers, text);
}

}  // namespace

void route_export_download(Handler& h, const Request& req, const std::string& format) {
  const DownloadType* type = nullptr;
  for (const auto& d : kDownloads)
    if (format == d.format) type = &d;
  if (!type) {
    h.empty(404);
    return;
  }
  send_export_file(h, req, "clock." + format, type->content_type, true);
}

void route_bout_record(Handler& h, const Request& req, const std::string& name) {
  if (!is_bout_record_name(name)) {
    h.empty(404);
    return;
  }
  const bool csv = name.size() > 4 && name.compare(name.size() - 4, 4, ".csv") == 0;
  // The record is the file as written: its CSV keeps CR LF.
  send_export_file(h, req, name, csv ? kDownloads[1].content_type : kDownloads[2].content_type, false, true);
}

void route_export_setdir(Handler& h, const Request& req) {
  // A path on this machine's disk is the operator's: a LAN device that holds
  // the token may still choose through the folder dialog (the operator picks
  // on this machine's screen), never by naming a path.
  if (!from_operator_machine(h.svc, req)) {
    h.json_response(req, spaced(folder_result(false, "", kOperatorMachineOnly)));
    return;
  }
  const std::string dir(trim_blanks(body_text(req, "dir")));
  if (dir.empty()) {
    // The one answer whose members come in another order than folder_result's.
    h.json_response(req, R"({"ok": false, "error": "empty", "dir": ""})");
    return;
  }
  json result = set_export_dir(h.svc, dir);
  note_prefs_save(h.svc, result);
  h.json_response(req, spaced(result));
}

void route_export_browse(Handler& h, const Request& req) {
  std::string candidate = body_text(req, "current");
  if (candidate.empty()) candidate = h.svc.export_dir();
  const std::string initial = is_directory(candidate) ? absolute_normalised(candidate) : home_folder();

  const auto limit = h.svc.settings.browse_wait;
  std::shared_ptr<PickSlot> slot = h.svc.folder_dialogs.start(initial, limit);
  // A choice made after the wait has ended stays in the slot and is discarded.
  Service& svc = h.svc;
  std::optional<std::string> choice = slot->wait(limit, [&svc] { return svc.stopping(); });

  json result;
  if (!choice) {
    result = folder_result(false, "", "cancelled");
  } else {
    try {
      result = set_export_dir(svc, *choice);
      note_prefs_save(svc, result);
    } catch (const std::exception& e) {
      result = folder_result(false, "", e.what());
    }
  }
  h.json_response(req, spaced(result));
}

void route_export_open(Handler& h, const Request& req) {
  const std::string dir(trim_blanks(body_text(req, "dir")));
  // The absolute form, so that a folder named like an option ("-n") reaches
  // the file manager as a path.
  if (!dir.empty() && is_directory(dir)) (void)open_in_file_manager(absolute_normalised(dir));
  h.json_response(req, "{\"ok\":true}");
}

}  // namespace tavrin
