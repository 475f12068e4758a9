// The system browser opener on Windows: the shell's default browser.
#include "desktop/launcher.h"
#include "platform/opener.h"

namespace tavrin::desktop {

bool open_in_default_browser(const std::string& url) { return open_url_in_default_browser(url); }

}  // namespace tavrin::desktop
