#pragma once
// Copying a folder tree to another file system and proving the copy, for moving a game
// where a rename cannot reach.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/error.hpp"

namespace kv::platform {

// Called with the bytes of file content handled so far.
using OnBytes = std::function<void(std::uint64_t bytes)>;

// Bytes of file content below `path` (or of `path` itself when it is a file); links
// are not followed.
Result<std::uint64_t> content_size(const std::filesystem::path& path);

// Copies `from` (a folder, a file or a link) to `to`, which must not exist: folders,
// regular files with their permission bits, links as links. Every file is flushed to
// the device before the copy returns. Other kinds of entries are refused.
Result<void> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                       const OnBytes& on_bytes);

// Fails, naming the first difference, unless `copy` holds exactly what `original`
// holds: the same entries of the same kinds, file contents byte for byte, the same
// link targets.
Result<void> same_tree(const std::filesystem::path& original, const std::filesystem::path& copy,
                       const OnBytes& on_bytes);

}  // namespace kv::platform
