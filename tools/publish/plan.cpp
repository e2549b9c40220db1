#include "publish/plan.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <tuple>
#include <unordered_set>

namespace kv::publish {

UpdatePlan plan_update(const release::Release& installed, const release::Release& next) {
  std::unordered_set<std::string> reusable;
  for (const auto& chunk : installed.chunks) reusable.insert(chunk.hash.text());
  UpdatePlan plan{.from = installed.version,
                  .to = next.version,
                  .blocks = next.chunks.size(),
                  .size = next.size};
  while (plan.in_place_blocks < std::min(installed.chunks.size(), next.chunks.size()) &&
         installed.chunks[plan.in_place_blocks] == next.chunks[plan.in_place_blocks])
    plan.in_place_bytes += next.chunks[plan.in_place_blocks++].size;
  plan.appended = installed.size > 0 && plan.in_place_bytes == installed.size;
  std::unordered_set<std::string> fetched;
  bool in_run = false;
  for (const auto& chunk : next.chunks) {
    std::string digest = chunk.hash.text();
    const bool reused = reusable.contains(digest);
    const bool repeated = !reused && !fetched.insert(std::move(digest)).second;
    auto [blocks, bytes] = reused     ? std::tie(plan.reused_blocks, plan.reused_bytes)
                           : repeated ? std::tie(plan.repeated_blocks, plan.repeated_bytes)
                                      : std::tie(plan.fetched_blocks, plan.fetched_bytes);
    blocks += 1;
    bytes += chunk.size;
    const bool fetches = !reused && !repeated;
    if (fetches && !in_run) ++plan.requests;
    in_run = fetches;
  }
  return plan;
}

std::string readable_bytes(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* units[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = -1;
  while (value >= 1000 && unit < 3) value /= 1000, ++unit;
  char text[32];
  std::snprintf(text, sizeof text,
                value < 10    ? "%.2f %s"
                : value < 100 ? "%.1f %s"
                              : "%.0f %s",
                value, units[unit]);
  return text;
}

namespace {

std::string in_place(const UpdatePlan& plan) {
  if (plan.appended)
    return "The new archive begins with the installed one (" + readable_bytes(plan.in_place_bytes) +
           ", " + std::to_string(plan.in_place_blocks) +
           " blocks): where the game folder clones, they stay in place, unread.\n";
  if (plan.in_place_blocks == 0) return "";
  return "The new archive was written fresh; its first " + std::to_string(plan.in_place_blocks) +
         " blocks (" + readable_bytes(plan.in_place_bytes) +
         ") lie where the installed one has them.\n";
}

}  // namespace

std::string describe_plan(const UpdatePlan& plan) {
  auto share = [&](std::uint64_t part) {
    char text[16];
    std::snprintf(
        text, sizeof text, "%.1f%%",
        plan.size ? 100.0 * static_cast<double>(part) / static_cast<double>(plan.size) : 0.0);
    return std::string(text);
  };
  const std::string repeats = plan.repeated_blocks == 0
                                  ? ""
                                  : "; " + std::to_string(plan.repeated_blocks) + " more block" +
                                        (plan.repeated_blocks == 1 ? "" : "s") + " (" +
                                        readable_bytes(plan.repeated_bytes) +
                                        ") repeat one fetched before and are copied from it";
  return "An update from build " + std::to_string(plan.from) + " to build " +
         std::to_string(plan.to) + " reuses " + std::to_string(plan.reused_blocks) + " of " +
         std::to_string(plan.blocks) + " blocks (" + readable_bytes(plan.reused_bytes) +
         ") from the installed build and fetches " + std::to_string(plan.fetched_blocks) +
         " blocks: " + readable_bytes(plan.fetched_bytes) + " of the " + readable_bytes(plan.size) +
         " archive (" + share(plan.fetched_bytes) + ") in at least " +
         std::to_string(plan.requests) + " range request" + (plan.requests == 1 ? "" : "s") +
         ", besides the manifest" + repeats + ".\n" + in_place(plan);
}

std::string plan_json(const UpdatePlan& plan) {
  nlohmann::ordered_json out{{"from", plan.from},
                             {"to", plan.to},
                             {"size", plan.size},
                             {"blocks", plan.blocks},
                             {"reused_blocks", plan.reused_blocks},
                             {"reused_bytes", plan.reused_bytes},
                             {"repeated_blocks", plan.repeated_blocks},
                             {"repeated_bytes", plan.repeated_bytes},
                             {"fetched_blocks", plan.fetched_blocks},
                             {"fetched_bytes", plan.fetched_bytes},
                             {"requests", plan.requests},
                             {"appended", plan.appended},
                             {"in_place_blocks", plan.in_place_blocks},
                             {"in_place_bytes", plan.in_place_bytes}};
  return out.dump() + "\n";
}

}  // namespace kv::publish
