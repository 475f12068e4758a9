// The control surfaces' road (the keyed HTTP API, OSC, the Companion module):
// who may use it, and how a button of theirs becomes an action message of
// the vocabulary.
//
// Every control surface presents a key of a device with the role "control"
// or "operator" (devices/device_store.h); the bare fact of coming from this
// machine grants nothing here, so a web page the operator visits cannot act
// through a cross-site request. Buttons are short forms of actions, shared
// by the HTTP paths under "/api/v1/" and the OSC addresses under "/tavrin/":
//   start pause resume stop reset toggle next
//   adjust/<seconds>                      adjustTime {delta}
//   score/<A|B>/<pts|warn|pen>/<delta>    score {corner, field, delta}
//   timer/<A|B|N>/<start|stop|reset>      timerStart/timerStop/timerReset {timer}
//   result/<A|B|draw|none>/<method>       result {winner, method}
// where a trailing number may come as the path's last segment or, for OSC,
// as the message's argument. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/device_store.h"
#include "engine/origin.h"
#include "server/service.h"
#include "util/json_text.h"

namespace tavrin {

// The device of a control key: a listed device whose role is "control" or
// "operator"; nullopt for a missing, unknown or revoked key, or another role.
// The device's id is what the road's actions carry as their sender.
struct ControlDevice {
  std::string id;
  std::string name;
  DeviceRole role = DeviceRole::Control;
};
std::optional<ControlDevice> control_device(Service& svc, std::string_view key);

// True while the device of that id is still listed (not revoked) with a role
// that may control: a session opened with a key stops acting once it is
// revoked.
bool control_device_listed(Service& svc, const std::string& id);

// The origin of an action sent by a control device.
inline ActionOrigin control_origin(const ControlDevice& d) {
  ActionOrigin from;
  from.road = ActionOrigin::Road::Control;
  from.device = d.id;
  from.role = d.role;
  from.named = d.id;
  return from;
}

// A key of a device whose role is "control" (not "operator"): a control
// surface's WebSocket session takes the control surfaces' route.
bool control_surface_key(Service& svc, std::string_view key);

// The action message of a button (its address split on "/", without the
// leading "/api/v1" or "/tavrin"), with `value` standing for a missing
// trailing number; nullopt when the segments name no button. The message
// {"action":"toggle"} stands for the toggle, resolved by apply_control.
std::optional<json> button_message(const std::vector<std::string>& segments, const json* value = nullptr);

// A text value of a query as the JSON of an action would carry it: "true"
// and "false" as booleans, a decimal number (an optional sign, digits, a
// fraction, an exponent) as a number, anything else as the text itself.
json query_scalar(const std::string& text);

// Percent-decoding of a query piece; "+" stays "+" (so "delta=+10" is ten).
// nullopt for a broken escape.
std::optional<std::string> percent_decode(std::string_view s);

// Applies one control message through apply_action; the toggle starts a
// round that is ready, pauses a running one and resumes a paused one, all
// under LOCK so nothing comes between the look and the action. False when
// the message names no action of the vocabulary (nothing is applied).
bool apply_control(Service& svc, const json& message, const ActionOrigin& from);

// Where the actions of a WebSocket session opened with a control key go
// (live/ws_session.h's WsActionFn): apply_control while the session's device
// (from.device) is still listed, nothing once its key is revoked.
void apply_control_message(Service& svc, const json& action, const json& params, const ActionOrigin& from);

// Splits "a/b/c" on "/", empty pieces kept out.
std::vector<std::string> split_path(std::string_view path);

}  // namespace tavrin
