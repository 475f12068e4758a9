#include "desktop/edge_window.h"

namespace tavrin::desktop {

std::vector<std::string> edge_app_arguments(const std::string& edge_exe, const WindowParams& p,
                                            const std::string& profile_dir) {
  // Each value is joined to its option with "=", in one argument, so nothing
  // in it can be read as another option.
  return {edge_exe,
          "--app=" + p.url,
          "--user-data-dir=" + profile_dir,
          "--window-size=" + std::to_string(p.width) + "," + std::to_string(p.height),
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-background-mode",
          "--disable-features=Translate"};
}

std::string edge_profile_name(const WindowParams& p) { return p.bridge ? "edge-arbitre" : "edge-graphiste"; }

}  // namespace tavrin::desktop
