// The startup redirect to a newer cached launcher build.

#include "launcher/redirect.hpp"
#include "main/startup.hpp"

namespace kv {

bool hand_over_to_newer_build(const Config& config, const release::Key& key) {
  return launcher::hand_over(config, key);
}

}  // namespace kv
