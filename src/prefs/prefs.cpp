// The preferences store: file form, load with its cleaning rules, and save.
#include "prefs/prefs.h"

#include "util/files.h"

namespace tavrin {

bool is_extra_shortcut(const std::string& key) {
  static const char* const kKeys[] = {"stop", "minus10", "plus10", "ptsA", "warnA", "penA", "ptsB",
                                      "warnB", "penB", "timerA", "timerB", "timerN", "mute", "undo"};
  for (const char* k : kKeys)
    if (key == k) return true;
  return false;
}

bool is_shortcut_value(const json& v) { return v.is_string() && utf8_length(v.get_ref<const std::string&>()) <= 64; }

json default_prefs() {
  json p = json::object();
  p["shortcuts"] = json::object();
  p["shortcuts"]["action"] = "Space";
  p["shortcuts"]["reset"] = "KeyR";
  p["language"] = "fr";
  p["exportDir"] = "";
  return p;
}

json load_prefs(const std::string& path) {
  json prefs = default_prefs();
  try {
    auto text = read_file(path);
    if (!text) return prefs;
    auto file = parse_json_object(*text);
    if (!file) return prefs;
    if (auto it = file->find("shortcuts"); it != file->end() && it->is_object()) {
      for (const char* key : {"action", "reset"})
        if (auto s = it->find(key); s != it->end()) prefs["shortcuts"][key] = *s;
      for (auto s = it->begin(); s != it->end(); ++s)
        if (is_extra_shortcut(s.key()) && is_shortcut_value(s.value())) prefs["shortcuts"][s.key()] = s.value();
    }
    if (auto it = file->find("language"); it != file->end() && it->is_string()) prefs["language"] = *it;
    // The export switch and formats, once the operator has set them.
    if (auto it = file->find("exportEnabled"); it != file->end() && it->is_boolean()) prefs["exportEnabled"] = *it;
    if (auto it = file->find("exportFormats"); it != file->end() && it->is_array()) {
      json kept = json::array();
      for (const auto& f : *it)
        if (f == "json" || f == "xml" || f == "txt" || f == "csv") kept.push_back(f);
      prefs["exportFormats"] = std::move(kept);
    }
    // The broadcast graphics settings, once the operator has set them; their
    // members are cleaned where they are used (engine/graphics.h).
    if (auto it = file->find("graphics"); it != file->end() && it->is_object()) prefs["graphics"] = *it;
    // The OSC settings, once the operator has set them (checked by control/osc_link.h).
    if (auto it = file->find("osc"); it != file->end() && it->is_object()) prefs["osc"] = *it;
    if (auto it = file->find("exportDir");
        it != file->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      prefs["exportDir"] = *it;
    return prefs;
  } catch (...) {
    return default_prefs();
  }
}

std::string save_prefs(const std::string& path, const json& prefs) {
  try {
    return atomic_write(path, to_indented_text(prefs));
  } catch (const std::exception& e) {
    return e.what();
  }
}

json with_save_error(json answer, const std::string& save_error) {
  if (!save_error.empty()) answer[kSaveErrorKey] = save_error;
  return answer;
}

}  // namespace tavrin
