#include "main/startup.hpp"

#include "launcher/redirect.hpp"

namespace kv {

bool hand_over_to_newer_build(const Config& config, const release::Key& key) {
  return launcher::hand_over(config, key);
}

}  // namespace kv
