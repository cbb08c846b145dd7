// The relays' workers: one thread per processor that reads arguments, checks, decodes and answers.
#pragma once

#include <functional>

namespace brevlo {

// Runs `task` on a relay worker. The workers are made on the first call and live until the process ends.
void post_relay_task(std::function<void()> task);

}  // namespace brevlo
