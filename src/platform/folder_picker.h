// Folder dialogs shown on the machine that runs the service, for the operator
// to choose the export folder.
//
// A FolderPicker shows one dialog and blocks until the operator answers, its
// time limit passes or stop is requested; it returns the chosen folder, or
// nullopt for no choice (cancelled, no dialog available, time-out). The native
// picker is zenity on Linux and other Unix systems, run as a child process with
// an argument vector (no shell); on Windows, the shell's folder dialog with a
// PowerShell dialog as fallback. Pickers are replaceable, so tests use fakes.
//
// FolderDialogs is one service's set of dialogs: the picker in use and the
// threads of the dialogs that are open. A request starts a dialog and waits on
// the returned slot; the slot is shared with the picker thread, so it stays
// valid when the request gives up first. Any thread may call any method.
// Destruction requests stop of every open dialog and joins its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "util/mutex.h"

namespace tavrin {

using FolderPicker = std::function<std::optional<std::string>(const std::string& initial_dir,
                                                              std::chrono::milliseconds limit, std::stop_token stop)>;

// The system's folder dialog, titled "Choisir le dossier d'export Tavrin",
// opening in `initial_dir`. Ends the dialog when `limit` passes or stop is
// requested.
FolderPicker native_folder_picker();

// The user's home folder ($HOME, else the password database; "/" when neither).
std::string home_folder();

// The argument vector of the zenity dialog opening in `initial_dir`.
std::vector<std::string> zenity_arguments(const std::string& initial_dir);

// Where a picker leaves its answer. Shared by the waiting request and the
// picker thread.
class PickSlot {
 public:
  void finish(std::optional<std::string> choice);
  // Waits until the picker finished, `limit` passed, or `give_up()` holds
  // (checked every 50 ms). Returns the choice when the picker finished with
  // one in time; nullopt otherwise.
  std::optional<std::string> wait(std::chrono::milliseconds limit, const std::function<bool()>& give_up);

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  bool done_ GUARDED_BY(mu_) = false;
  std::optional<std::string> choice_ GUARDED_BY(mu_);
};

class FolderDialogs {
 public:
  FolderDialogs();
  ~FolderDialogs();
  FolderDialogs(const FolderDialogs&) = delete;
  FolderDialogs& operator=(const FolderDialogs&) = delete;

  void set_picker(FolderPicker picker);
  // Runs the picker on a thread of its own and returns its slot at once.
  // When the thread cannot be started, the slot is finished with no choice.
  std::shared_ptr<PickSlot> start(std::string initial_dir, std::chrono::milliseconds limit);

 private:
  struct Open {
    Worker thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  Mutex mu_;
  FolderPicker picker_ GUARDED_BY(mu_);
  std::list<Open> open_ GUARDED_BY(mu_);
};

}  // namespace tavrin
