#include "install/removal.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "install/file_check.hpp"
#include "install/staging.hpp"
#include "platform/files.hpp"
#include "release/canonical.hpp"
#include "release/limits.hpp"

namespace kv::install {
namespace {

namespace fs = std::filesystem;

bool starts_with(const fs::path& path, std::string_view prefix) {
  return path.filename().string().starts_with(prefix);
}

// ".tmp" and six letters or digits: a record write that never finished.
bool record_temporary(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  for (char c : name.substr(4))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

fs::file_type kind(const fs::path& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type();
}

bool is_one_of(const std::string& name, std::initializer_list<const char*> names) {
  for (const char* candidate : names)
    if (name == candidate) return true;
  return false;
}

// Only a regular file of that name: never a link, nor what it points to.
Result<void> remove_file(const fs::path& path) {
  if (kind(path) != fs::file_type::regular) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(Error::last_system("remove " + path.string()));
  return {};
}

// Every entry of the folder that proves to be ours, apart from the record.
Result<std::vector<fs::path>> leftovers(const Install& install) {
  std::vector<fs::path> ours;
  std::error_code error;
  fs::directory_iterator listing(install.root, error);
  if (error && error.value() == ENOENT) return ours;
  for (; !error && listing != fs::directory_iterator(); listing.increment(error)) {
    const fs::path& path = listing->path();
    const fs::file_type type = kind(path);
    bool mine = false;
    if (type == fs::file_type::directory && starts_with(path, "build-")) {
      auto proven = proven_release(install, path);
      mine = proven && install.build(*proven) == path;
    } else if (type == fs::file_type::directory) {
      mine = starts_with(path, "kv-stage-") || starts_with(path, kRetiredPrefix);
    } else if (type == fs::file_type::regular) {
      mine = is_one_of(path.filename().string(),
                       {kPauseMarker, kPlayingLock, kPartialRelease, kKeptRelease,
                        kSupersededDownload, kSupersededRelease}) ||
             record_temporary(path);
    }
    if (mine) ours.push_back(path);
  }
  if (error) return fail(Error::system(error.value(), "list " + install.root.string()));
  return ours;
}

}  // namespace

Result<fs::path> mark_for_removal(const fs::path& root, const fs::path& folder) {
  return platform::create_unique(root, kRetiredPrefix, [&](const fs::path& name) {
    std::error_code ignored;
    if (fs::symlink_status(name, ignored).type() != fs::file_type::not_found) {
      errno = EEXIST;  // rename would replace an empty folder of that name
      return false;
    }
    return ::rename(folder.c_str(), name.c_str()) == 0;
  });
}

Result<void> remove_marked(const fs::path& root, const fs::path& folder) {
  KV_TRY(fs::path marked, mark_for_removal(root, folder));
  std::error_code error;
  fs::remove_all(marked, error);
  // A retirement finishing on its own thread may be removing the same files: an entry
  // gone from under the walk is no failure, and a walk again takes what is left.
  for (int again = 0; error.value() == ENOENT && again < 3; ++again) {
    error.clear();
    fs::remove_all(marked, error);
  }
  if (error) return fail(Error::system(error.value(), "remove " + marked.string()));
  return {};
}

Result<void> remove_install(const Install& install) {
  KV_TRY(auto record, install.current());
  // Downloads first: a partial without a record is what a check resumes, so none may
  // outlive the record.
  KV_CHECK(remove_file(install.kept_download()));
  KV_CHECK(remove_file(install.partial_download()));
  if (record) KV_CHECK(remove_file(install.root / kCurrentRecord));
  KV_TRY(auto ours, leftovers(install));
  for (const auto& path : ours) {
    if (kind(path) == fs::file_type::directory)
      KV_CHECK(remove_marked(install.root, path));
    else
      KV_CHECK(remove_file(path));
  }
  // The folder itself goes only when nothing of the player's is left in it.
  ::rmdir(install.root.c_str());
  return {};
}

std::optional<release::Signed> complete_install(const Install& install) {
  auto record = install.current();
  if (!record || !*record) return std::nullopt;
  const release::Signed& manifest = **record;
  // The build holds the record's release as signed; its notes may differ (see
  // same_signed_release).
  auto stored = platform::read_file(install.build(manifest) / kReleaseRecord, release::kMaxDocument,
                                    platform::FinalLink::refused);
  if (!stored) return std::nullopt;
  auto proven = install.verify(*stored);
  if (!proven || !release::same_signed_release(*proven, manifest)) return std::nullopt;
  if (!install.game(manifest)) return std::nullopt;
  auto files = check_file_sizes(install, manifest);
  if (!files || !files->intact()) return std::nullopt;
  return manifest;
}

}  // namespace kv::install
