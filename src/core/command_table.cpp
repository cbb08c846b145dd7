// The page's one door to native code: picks one of the six commands by its exact name.
#include "command_table.h"

#include <string>

#include "args.h"
#include "relay.h"
#include "vault.h"

namespace brevlo {
namespace {

// The loudspeaker switch: this platform cannot route audio, so it answers false (after reading `on`).
void speaker(const CommandPayload& payload, ResponderPtr responder) {
    const ArgReader args("speaker", payload);
    const auto on = args.boolean("on");
    if (!on) return responder->reject(on.error);
    responder->resolve_json("false");
}

}  // namespace

bool dispatch_command(std::string_view name, CommandPayload payload, ResponderPtr responder) {
    // By length first, then byte for byte: "Speaker", "API" or a trailing blank are unknown.
    switch (name.size()) {
        case 3:
            if (name == "api") {
                start_api(std::move(payload), std::move(responder));
                return true;
            }
            return false;
        case 7:
            if (name == "speaker") {
                speaker(payload, std::move(responder));
                return true;
            }
            return false;
        case 9:
            if (name == "recording") {
                start_recording(std::move(payload), std::move(responder));
                return true;
            }
            return false;
        case 12:
            if (name == "session_save") {
                session_save(std::move(payload), std::move(responder));
                return true;
            }
            if (name == "session_load") {
                session_load(std::move(responder));
                return true;
            }
            return false;
        case 13:
            if (name == "session_clear") {
                session_clear(std::move(responder));
                return true;
            }
            return false;
        default:
            return false;
    }
}

void invoke(std::string_view name, CommandPayload payload, ResponderPtr responder) {
    ResponderPtr keep = responder;
    if (!dispatch_command(name, std::move(payload), std::move(responder)))
        keep->reject("Command " + std::string(name) + " not found");
}

}  // namespace brevlo
