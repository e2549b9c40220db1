#pragma once
// Making a file that holds another file's bytes without writing them again where the
// file system can share them: a clone (APFS clonefile, FICLONE on XFS and btrfs), else
// an in-kernel copy. The new file never shares its name or inode with the original, so
// changing one never changes the other (no hard links).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stop_token>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace kv::platform {

// How the bytes reached the new file.
enum class CloneKind { cloned, copied };

struct Cloned {
  Descriptor file;  // the new file, open for reading and writing
  CloneKind kind;
};

// Creates `name` in the open folder `folder` (exclusively, never through a link) with
// the bytes of the open regular file `source` and permission bits `mode`, the umask
// already taken out (see process_umask: a clone comes with the source's bits, so they
// are set afterwards, and the umask is not read here, on many threads). On a file system that
// cannot clone, or across file systems, the bytes are copied in the kernel (copy_file_range, or the
// macOS copy engine), in pieces between which a request of `stop` ends the copy (an
// Error::stopped()). A name left behind by a failure is removed.
Result<Cloned> clone_into(int source, int folder, const char* name, mode_t mode,
                          std::stop_token stop = {});

// As clone_into, but only where the file system shares the bytes: nothing (and no file
// left under `name`) where it would have to copy them.
Result<std::optional<Descriptor>> clone_shared(int source, int folder, const char* name,
                                               mode_t mode);

// Whether the file system holding the folder `folder` shares the extents of a clone,
// tried with two small files of our own that are removed again.
bool clones_files(const std::filesystem::path& folder);

}  // namespace kv::platform
