// Tavrin: desktop timekeeping console for combat-sport bouts. The launcher
// (desktop/launcher.h) starts the service and shows it in a native window, or
// in the default browser when no native window can be shown.
#include "desktop/launcher.h"

int main(int argc, char** argv) { tavrin::desktop::launcher_main(argc, argv); }
