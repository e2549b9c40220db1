#pragma once
// Patch notes from the operator's file: {"en": "…", "ru": "…"}, both texts plain.

#include <filesystem>

#include "base/error.hpp"
#include "release/manifest.hpp"

namespace kv::publish {

// Refuses, in words, a file that is not one JSON object with exactly the texts "en" and
// "ru", or whose texts a launcher would refuse.
Result<release::Notes> read_notes(const std::filesystem::path& file);

}  // namespace kv::publish
