/*
 * Decides by exact match on the action's name whether a role may perform it; for a judge or
 * scorer, a name not listed here is refused.
 */
#include "engine/roles.h"

namespace tavrin {

bool role_may(DeviceRole role, const std::string& action) {
  switch (role) {
    case DeviceRole::Operator:
    case DeviceRole::Control:
      return true;
    case DeviceRole::Judge:
      return action == "scorecard";
    case DeviceRole::Scorer:
      return action == "score" || action == "knockdown" || action == "timerStart" || action == "timerStop" ||
             action == "timerReset" || action == "undo";
    case DeviceRole::Viewer:
      return false;
  }
  return false;
}

}  // namespace tavrin
