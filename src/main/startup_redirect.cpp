// The startup redirect to a newer cached launcher build. The self-update module
// replaces this definition; until then there is never a newer build to start.

#include "main/startup.hpp"

namespace kv {

bool hand_over_to_newer_build(const Config&, const release::Key&) { return false; }

}  // namespace kv
