// The two relays to the service: `api` (REST request, answered as status and body text) and
// `recording` (a recording's bytes). Both return at once and answer from the relay runtime.
#pragma once

#include "responder.h"

namespace brevlo {

void start_api(CommandPayload payload, ResponderPtr responder);
void start_recording(CommandPayload payload, ResponderPtr responder);

}  // namespace brevlo
