// Who sent an action: the road it came by and, where known, the device that
// sent it. Actions read it where the sender matters: a path on the operator's
// disk is the operator's to change, and an undo takes back its sender's own
// change. Plain value; any thread.
#pragma once

#include <string>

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

  // The operator's machine (or the service itself): the only senders that
  // may name a path on this machine's disk.
  bool operator_machine() const { return road == Road::Local || road == Road::Internal; }
};

}  // namespace tavrin
