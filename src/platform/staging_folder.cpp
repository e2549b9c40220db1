#include "platform/staging_folder.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "platform/files.hpp"

namespace kv::platform {

namespace fs = std::filesystem;

Result<StagingFolder> StagingFolder::create(const fs::path& root, std::string_view prefix) {
  KV_TRY(fs::path path, create_unique(root, prefix, [](const fs::path& candidate) {
           return ::mkdir(candidate.c_str(), 0777) == 0;
         }));
  return StagingFolder(std::move(path));
}

StagingFolder::~StagingFolder() {
  std::error_code ignored;  // nothing useful to do about a failed clean-up
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

Result<void> StagingFolder::move_to(const fs::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0)
    return fail(Error::last_system("move " + path_.string() + " to " + target.string()));
  path_.clear();
  return {};
}

Result<void> StagingFolder::exchange_with(const fs::path& target) {
  return exchange(path_, target);
}

}  // namespace kv::platform
