#include "launcher/update_step.hpp"

namespace kv::launcher {

// Self-update is not wired in yet: every check finds no newer launcher.
StepOutcome update_step(const Config&, const StepRequest&) { return StepOutcome::nothing_to_do; }

}  // namespace kv::launcher
