// The system browser opener: xdg-open, run without a shell.
#include <string>

#include "desktop/launcher.h"
#include "platform/spawn.h"

namespace tavrin::desktop {

bool open_in_default_browser(const std::string& url) {
  // Only our own web addresses are ever opened; nothing that could read as an option.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
  // The opener's messages stay on the console, where the address is printed too.
  SpawnOptions opts;
  opts.keep_output = true;
  return spawn_detached({"xdg-open", url}, opts);
}

}  // namespace tavrin::desktop
