#include <nlohmann/json.hpp>

#include "base/guarded.hpp"
#include "base/messages.hpp"
#include "main/context.hpp"
#include "main/game_tools.hpp"

namespace kv {
namespace {

// Progress at every whole percent and at the end: a game of many small files would
// otherwise send one message per file.
class Throttled {
 public:
  Throttled(const ProgressSink& sink, std::string phase) : sink_(sink), phase_(std::move(phase)) {}
  void operator()(std::uint64_t done, std::uint64_t total) {
    std::uint64_t step = total / 100 + 1;
    if (done != total && done < sent_ + step) return;
    sent_ = done;
    if (sink_) sink_(Progress{phase_, done, total, 0});
  }

 private:
  const ProgressSink& sink_;
  std::string phase_;
  std::uint64_t sent_ = 0;
};

}  // namespace

std::string files_json(const install::FileCheck& check) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& difference : check.differences)
    files.push_back({{"kind", install::difference_name(difference.kind)},
                     {"path", display_path(difference.path)}});
  nlohmann::ordered_json out;
  out["intact"] = check.intact();
  out["files"] = std::move(files);
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

Result<install::FileCheck> run_verify(const Config& config, AppHandle& app,
                                      const ProgressSink& progress) {
  KV_TRY(LauncherContext context, LauncherContext::open(config, app));
  KV_TRY(auto record, context.install.current());
  if (!record) return fail(Error(msg::game_not_installed));
  Throttled report(progress, "verify");
  return install::check_files(
      context.install, *record,
      [&](std::uint64_t done, std::uint64_t total) { report(done, total); });
}

}  // namespace

Result<install::FileCheck> verify_files(const Config& config, AppHandle& app,
                                        const ProgressSink& progress) {
  return guarded([&] { return run_verify(config, app, progress); });
}

}  // namespace kv
