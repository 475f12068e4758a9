/*
 * Opens a folder by passing the platform's opener program and the path to spawn_detached as
 * separate arguments.
 */
#include "platform/opener.h"

#include <string>

#include "platform/spawn.h"

namespace tavrin {

const char* file_manager_program() {
#if defined(__APPLE__)
  return "open";
#else
  return "xdg-open";
#endif
}

bool open_in_file_manager(const std::string& absolute_dir) {
  return spawn_detached({file_manager_program(), absolute_dir});
}

}  // namespace tavrin
