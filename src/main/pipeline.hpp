#pragma once
// The synchronize pipeline: everything a check, an install, an update or a repair does,
// and every decision between them.

#include <cstdint>
#include <filesystem>

#include "download/source.hpp"
#include "install/records.hpp"
#include "main/commands.hpp"
#include "main/stop.hpp"

namespace kv {

inline constexpr std::uint64_t kDiskReserve = std::uint64_t{1} << 25;  // 32 MiB
inline constexpr std::uint64_t kMegabyte = 1'000'000;                  // as the player counts them

// Bytes an install needs on disk: the rest of the archive, the whole unpacked game and
// the reserve. A partial download longer than the archive counts as the whole archive.
std::uint64_t space_needed(std::uint64_t size, std::uint64_t unpacked, std::uint64_t partial);

// `bytes` in whole megabytes, rounded up.
std::uint64_t megabytes_rounded_up(std::uint64_t bytes);

Result<Status> run_synchronize(const Config& config, AppHandle& app, SyncFlags flags,
                               const ProgressSink& progress, const StopControl& stop = StopControl{});

// The game half: check the offered release against the installed one and install it
// when due. Failures after the record has been read go into the status. Once `stop` is
// requested the work ends at its next step (the source must carry the same token, so a
// transfer ends at its next read): paused, the partial download stays; cancelled, it is
// discarded before this returns.
Result<Status> sync_game(const Config& config, const install::Install& install,
                         const download::Source& source, bool requested,
                         const ProgressSink& progress, const StopControl& stop = StopControl{});

}  // namespace kv
