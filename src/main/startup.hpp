#pragma once
// The process entry: the application description, the release key, the hand-over to
// a newer launcher build, then the window with its three commands.

#include "main/config.hpp"
#include "release/verify.hpp"

namespace kv {

// Starts a validated newer launcher build when one is cached and is not this very
// executable. True when it was started: this process must then end with status 0
// before any window exists. Every failure is silent and returns false.
bool hand_over_to_newer_build(const Config& config, const release::Key& key);

// The whole life of the launcher process; returns its exit status.
int run_launcher(const Config& config);

}  // namespace kv
