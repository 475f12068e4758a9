// Tavrin: desktop timekeeping console for combat-sport bouts. The launcher
// (desktop/launcher.h) starts the service and shows it in a native window, or
// in the default browser when no native window can be shown.
//
// The program is configured through its environment; the only options are
// --version and --help, which print and end without starting anything.
#include <cstdio>
#include <string_view>

#include "desktop/launcher.h"
#include "platform/program.h"

namespace {

// Every setting the README documents, with the data folder's rules.
constexpr const char* kHelp =
    "Usage: tavrin [--help | --version]\n"
    "\n"
    "Tavrin is a timekeeping console for combat-sport bouts. It serves the operator\n"
    "page at http://127.0.0.1:8765/ and the display page at /graphiste, and shows\n"
    "the operator page in its own window (or in the default browser).\n"
    "\n"
    "Options:\n"
    "  -h, --help         print this help and exit\n"
    "  -V, --version      print the version and exit\n"
    "\n"
    "Environment:\n"
    "  TAVRIN_PORT        listening port (default 8765; 0 picks a free one)\n"
    "  TAVRIN_DATA_DIR    data folder (preferences, relay log, default exports)\n"
    "  TAVRIN_RELAY_HOST  relay server, host or host:port (port 443 by default)\n"
    "  TAVRIN_OSC_PORT    turns OSC on for the run, on this UDP port\n"
    "  TAVRIN_OSC_FEEDBACK\n"
    "                     host:port[,host:port]: OSC feedback targets for the run\n"
    "  TAVRIN_HEADLESS    when set: no window, no browser, no error box; the\n"
    "                     address is printed and Tavrin serves until interrupted\n"
    "  TAVRIN_PUBLIC_HOST behind a reverse proxy: the name (and :port when not\n"
    "                     80/443) the windows use there\n"
    "  TAVRIN_TRUSTED_PROXY\n"
    "                     1: believe the client addresses the proxy forwards\n"
    "  LOCALAPPDATA       installed program: data folder LOCALAPPDATA/Tavrin\n"
    "  XDG_DATA_HOME      installed program on Linux, without LOCALAPPDATA: data\n"
    "                     folder XDG_DATA_HOME/Tavrin, else ~/.local/share/Tavrin\n"
    "  SSL_CERT_FILE, SSL_CERT_DIR\n"
    "                     certificates trusted for the relay link (Linux)\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    tavrin::attach_parent_console();
    const std::string_view arg = argv[1];
    if (arg == "--version" || arg == "-V") {
      std::printf("tavrin %s\n", TAVRIN_VERSION);
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    std::fprintf(stderr, "tavrin: unknown option %s (tavrin --help lists the options)\n", argv[1]);
    return 2;
  }
  tavrin::desktop::launcher_main(argc, argv);
}
