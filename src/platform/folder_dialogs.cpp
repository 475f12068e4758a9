// The dialog threads and their hand-off slots, the same on every system.
#include "platform/folder_picker.h"

namespace tavrin {

void PickSlot::finish(std::optional<std::string> choice) {
  {
    MutexLock g(mu_);
    done_ = true;
    choice_ = std::move(choice);
  }
  cv_.notify_all();
}

std::optional<std::string> PickSlot::wait(std::chrono::milliseconds limit, const std::function<bool()>& give_up) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lk(mu_);
  while (!done_) {
    // Runs with mu_ held, so give_up must not call back into this slot.
    if (give_up && give_up()) return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // Nothing signals cv_ when give_up turns true, so the wait is cut into slices of at most 50 ms
    // to ask it again.
    cv_.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
  return choice_;
}

FolderDialogs::FolderDialogs() : picker_(native_folder_picker()) {}

FolderDialogs::~FolderDialogs() {
  std::list<Open> open;
  {
    MutexLock g(mu_);
    open.swap(open_);
  }
  // Every thread is asked to stop before the first join, so the dialogs close side by side rather
  // than one after another.
  for (auto& o : open) o.thread.request_stop();
  open.clear();  // joins
}

void FolderDialogs::set_picker(FolderPicker picker) {
  MutexLock g(mu_);
  picker_ = std::move(picker);
}

std::shared_ptr<PickSlot> FolderDialogs::start(std::string initial_dir, std::chrono::milliseconds limit) {
  auto slot = std::make_shared<PickSlot>();
  // Declared before the lock, so it is destroyed after the unlock and the joins do not hold up
  // other users of mu_.
  std::list<Open> finished;
  MutexLock g(mu_);
  // Join the threads of dialogs that have ended since the last start.
  for (auto it = open_.begin(); it != open_.end();) {
    // Taken before the splice, which moves the node into the other list, where its successor is no
    // longer one of open_.
    auto next = std::next(it);
    if (it->ended->load()) finished.splice(finished.end(), open_, it);
    it = next;
  }
  // A copy, so a later set_picker affects only dialogs started after it.
  FolderPicker picker = picker_;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    open_.push_back(Open{Worker("folder-dialog",
                                [picker, slot, ended, initial_dir = std::move(initial_dir), limit](std::stop_token st) {
                                  std::optional<std::string> choice;
                                  try {
                                    if (picker) choice = picker(initial_dir, limit, st);
                                  } catch (...) {
                                    choice.reset();
                                  }
                                  slot->finish(std::move(choice));
                                  // Set last, once the slot has its answer, so joining a thread
                                  // marked ended waits only for its exit.
                                  ended->store(true);
                                }),
                         ended});
  } catch (...) {
    // No thread will answer, so the slot is finished here; otherwise its waiter would sit until
    // the limit.
    slot->finish(std::nullopt);
  }
  return slot;
}

}  // namespace tavrin
