#pragma once
// Writing one file of an unpack, or taking it from the installed build (internal to
// the unpack engine).

#include <atomic>
#include <optional>
#include <span>
#include <stop_token>
#include <unordered_map>

#include "base/error.hpp"
#include "install/unpack.hpp"
#include "install/unpack_plan.hpp"

namespace kv::install::detail {

// The installed build, indexed for an update to look its files up.
class Previous {
 public:
  Previous(const Installed& installed, int game);
  // The installed entry whose file `entry` can be taken from: same name, sizes, CRC and
  // mode.
  std::optional<std::size_t> match(const zip::Entry& entry) const;
  // The stamp the unpack left on the file of the installed entry `installed`, if known.
  std::optional<platform::FileStamp> stamp(std::size_t installed) const;
  int game() const { return game_; }

 private:
  const zip::Archive* archive_;
  const FileStamps* stamps_;
  int game_;
  std::unordered_map<std::string, std::size_t> by_name_;
};

// What the workers count together; see UnpackTally.
struct Counters {
  std::atomic<std::uint64_t> done{0};  // bytes written or taken
  std::atomic<std::uint64_t> taken{0};
  std::atomic<std::uint64_t> taken_files{0};
  std::atomic<std::uint64_t> cloned_files{0};
};

// What every worker shares.
struct Shared {
  zip::Archive& archive;
  int root;
  const Previous* previous;  // none on a fresh install
  Decoder decoder;
  std::stop_token stop;
  std::atomic<bool>& halted;  // another worker failed
  Counters& counts;
  mode_t umask;  // the process's, read once before the workers start
};

// A write of the unpack that failed, with its reason in the player's words: "Could not
// extract the app" and the system's text for the error, if it has one.
Error cannot_write(Error error);

// Makes one planned file below `shared.root`; `buffer` is the worker's own. Returns
// the stamp of the whole file.
Result<platform::FileStamp> make_file(const Shared& shared, const PlannedEntry& file,
                                      std::span<char> buffer);

}  // namespace kv::install::detail
