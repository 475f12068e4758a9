// Who sent an action: the road it came by, where known the device that sent
// it, and the role it holds. Actions read it where the sender matters: a path
// on the operator's disk is the operator's to change, an undo takes back its
// sender's own change, a scorecard is its judge's own, and the role bounds
// what it may do at all. Plain value; any thread.
#pragma once

#include <string>

#include "devices/device_store.h"

namespace tavrin {

struct ActionOrigin {
  enum class Road {
    Internal,  // the service itself, tests and tools in the same process
    Local,     // the operator's own machine (loopback, no foreign Origin)
    Lan,       // another device that presented the access key
    Relay,     // a window reached through the relay link
    Control,   // a control surface (keyed HTTP API, OSC, Companion) with its device key
  };
  Road road = Road::Internal;
  std::string device;  // the sending device's id; empty where none is known
  // What the sender may do: the operator's (the machine itself, the access
  // key, the relay's control key), or the role of the named device whose
  // key it presented (engine/roles.h).
  DeviceRole role = DeviceRole::Operator;
  std::string named;  // that named device's id (device store); empty for the access key

  // The operator's machine (or the service itself): the only senders that
  // may name a path on this machine's disk. A named device's key never makes
  // one, wherever its page runs.
  bool operator_machine() const { return (road == Road::Local || road == Road::Internal) && named.empty(); }
};

}  // namespace tavrin
