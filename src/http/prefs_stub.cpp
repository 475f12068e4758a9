// Stand-in until the preferences store exists.
#include "http/prefs.h"

namespace tavrin {

json default_prefs() {
  return json{{"shortcuts", {{"action", "Space"}, {"reset", "KeyR"}}}, {"language", "fr"}, {"exportDir", ""}};
}
json load_prefs(const std::string&) { return default_prefs(); }
void save_prefs(const std::string&, const json&) {}

}  // namespace tavrin
