#pragma once
// The stage loops of the block download besides the fill stage: the check lanes, the
// archive digest and the write stage, and the crew of threads that runs them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "download/blocks.hpp"
#include "download/line.hpp"
#include "download/pass.hpp"
#include "platform/process.hpp"
#include "release/manifest.hpp"
#include "release/verify.hpp"

namespace kv::download {

// Two blocks hashed at once for the check, so that the archive digest, which cannot be
// split, is the only hashing the stream waits for, even on a CPU without SHA
// instructions.
constexpr std::size_t kCheckLanes = 2;

// Check lane `lane`: verifies each complete block and writes it to its place, and counts
// the fetched ones in the job's verified count.
void check_stage(BlockLine& line, std::size_t lane, const Job& job);
// Feeds the archive digest with every block, in order.
void digest_stage(BlockLine& line, release::Hasher& digest);

// Tells the caller how far the download has come, over all its passes: after a verified
// block once `pace` calls for it, and always after the archive's last block.
class Reports {
 public:
  Reports(const OnBlock& on_block, ReportPace pace, std::uint64_t told)
      : on_block_(on_block), pace_(pace), told_(told) {}
  // Whether the block ending at `end` is to be reported.
  bool due(std::uint64_t end, bool last);
  void tell(std::uint64_t end, std::uint64_t fetched);

 private:
  const OnBlock& on_block_;
  ReportPace pace_;
  std::uint64_t told_;  // the offset reported last
  std::chrono::steady_clock::time_point told_at_ = std::chrono::steady_clock::now();
};

// On the caller's thread: reports the verified blocks in order;
// where the next pass begins when a block missed, nothing when every block is in.
Result<std::optional<Resume>> write_stage(BlockLine& line, const Job& job, const Resume& resume,
                                          std::uint64_t& fetched, Reports& reports);

// The stage threads of one download; on every way out the line is abandoned and they
// are joined, so no thread outlives what it works on.
class Crew {
 public:
  explicit Crew(BlockLine& line) : line_(line) { threads_.reserve(2 + kCheckLanes); }
  ~Crew() {
    line_.abandon();
    for (auto& thread : threads_) thread.join();
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  template <class Work>
  Result<void> start(const char* name, Work work) {
    try {
      threads_.emplace_back([name, work = std::move(work)] {
        platform::name_this_thread(name);
        work();
      });
    } catch (const std::system_error& error) {
      return fail(Error::system(error.code().value(), "start a download thread"));
    }
    return {};
  }

 private:
  BlockLine& line_;
  std::vector<std::thread> threads_;
};

}  // namespace kv::download
