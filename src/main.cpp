// Tavrin: desktop timekeeping console for combat-sport bouts.
#include <csignal>
#include <cstdio>
#include <exception>

#include "server/service.h"

int main(int argc, char** argv) {
  // Ctrl+C and termination are taken synchronously by the main thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    tavrin::Service svc(tavrin::options_from_environment(argc > 0 ? argv[0] : "tavrin"));
    svc.run_server();
    svc.serve_ipv4_in_background();
    std::printf("[Tavrin] Serveur : http://127.0.0.1:%d/\n", svc.PORT);
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
