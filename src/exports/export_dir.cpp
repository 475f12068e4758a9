// Changing the export folder: trim, create, replace, remember, answer.
#include "exports/export_dir.h"

#include "prefs/prefs.h"
#include "util/files.h"
#include "util/text.h"

namespace tavrin {

json folder_result(bool ok, std::string dir, std::string error) {
  json r = json::object();
  r["ok"] = ok;
  r["dir"] = std::move(dir);
  r["error"] = std::move(error);
  return r;
}

json set_export_dir(Service& svc, const std::string& path) {
  const std::string dir(trim_blanks(path));
  if (dir.empty()) return folder_result(false, "", "empty path");
  if (std::string err = create_directories(dir); !err.empty()) return folder_result(false, "", err);
  // A folder that exists but takes no files would make every export fail
  // unseen; it is refused, and the old folder kept.
  if (std::string err = probe_writable(dir); !err.empty()) return folder_result(false, "", err);
  svc.replace_export_dir(dir);
  std::string save_error;
  {
    MutexLock g(svc.PREFS_LOCK);
    svc.PREFS["exportDir"] = dir;
    save_error = save_prefs(svc.CONFIG_PATH, svc.PREFS);
  }
  // The folder is changed for this run even when it could not be remembered.
  return with_save_error(folder_result(true, absolute_normalised(dir), ""), save_error);
}

}  // namespace tavrin
