// The WebSocket page registries and ws_lock.
#pragma once

#include <mutex>

#include "util/json_text.h"

namespace tavrin {

class WsRegistry {
 public:
  mutable std::mutex ws_lock;
};

}  // namespace tavrin
