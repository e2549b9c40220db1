#pragma once
// Reading a manifest document into its values, before any verification.

#include <string_view>

#include "base/error.hpp"
#include "release/manifest.hpp"

namespace kv::release {

// Strict reader: objects (any member order, unknown members skipped, duplicates
// refused) or arrays in declaration order; integers only as unsigned 64-bit values.
Result<Signed> read_signed(std::string_view document);

}  // namespace kv::release
