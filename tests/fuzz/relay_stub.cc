// The fuzz build links the table without the relays (their HTTPS client is not fuzzed here).
#include "relay.h"

namespace brevlo {

void start_api(CommandPayload, ResponderPtr responder) { responder->reject("not in the fuzz build"); }
void start_recording(CommandPayload, ResponderPtr responder) { responder->reject("not in the fuzz build"); }

}  // namespace brevlo
