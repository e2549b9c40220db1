#pragma once
// The start-up's own decision: whether this process hands over to a newer, validated
// launcher build before any window exists.

#include "base/config.hpp"
#include "release/verify.hpp"

namespace kv {

// Starts a validated newer launcher build when one is cached and is not this very
// executable. True when it was started: this process must then end with status 0
// before any window exists. Every failure is silent and returns false.
bool hand_over_to_newer_build(const Config& config, const release::Key& key);

}  // namespace kv
