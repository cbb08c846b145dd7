// The page's one door to native code: the six commands by name.
#pragma once

#include <string_view>

#include "responder.h"

namespace brevlo {

// Takes the invocation over and returns true when `name` is one of the six commands (byte-exact);
// returns false and leaves the responder unanswered otherwise.
bool dispatch_command(std::string_view name, CommandPayload payload, ResponderPtr responder);

// dispatch_command, then "Command {name} not found" for an unknown name: what the shell does for
// names without a plugin prefix. Used by tests and brevlo-invoke.
void invoke(std::string_view name, CommandPayload payload, ResponderPtr responder);

}  // namespace brevlo
