/*
 * Makes a randomly named folder under a root and owns it through path_: the destructor deletes the
 * tree unless move_to has renamed it away.
 */
#include "launcher/staging_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/files.hpp"

namespace kv::launcher {

namespace fs = std::filesystem;

// A clash of random names is drawn again, but not forever.
constexpr int kMaxNameAttempts = 65536;

Result<StagingFolder> StagingFolder::create(const fs::path& root) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    fs::path path = root / (".tmp" + platform::random_letters(6));
    // mkdir tests and claims the name in one step, so two processes cannot both get it; only
    // EEXIST draws again, since a missing root would fail for every name.
    if (::mkdir(path.c_str(), 0777) == 0) return StagingFolder(std::move(path));
    if (errno != EEXIST) return fail(Error::last_system("create " + path.string()));
  }
  return fail(Error::plain("too many staging folders exist in " + root.string()));
}

StagingFolder::~StagingFolder() {
  std::error_code ignored;  // nothing useful to do about a failed clean-up
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

Result<void> StagingFolder::move_to(const fs::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0)
    return fail(Error::last_system("move " + path_.string() + " to " + target.string()));
  // An empty path_ tells the destructor to delete nothing; after a failed rename it stays set.
  path_.clear();
  return {};
}

}  // namespace kv::launcher
