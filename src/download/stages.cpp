#include "download/stages.hpp"

#include <chrono>
#include <utility>

#include "base/messages.hpp"
#include "platform/files.hpp"

namespace kv::download {

namespace {

// Verifies one complete block and writes it to its place unless it is there already; a
// fetched one then counts as verified.
void check_and_write(BlockLine& line, Block& block, const Job& job) {
  if (!job.release.chunks[block.index].hash.matches(release::digest(bytes_of(block.bytes)))) {
    if (block.origin == Origin::fetched)
      line.fault(block, Error(msg::block_verification_failed));
    else
      line.miss(block);
    return;
  }
  if (block.origin == Origin::resumed) return;
  if (auto written = job.file.write_at(block.start, block.bytes); !written) {
    line.fault(block, std::move(written).error().about(job.partial.string()));
    return;
  }
  if (block.origin == Origin::fetched && job.verified)
    job.verified->fetch_add(block.bytes.size(), std::memory_order_relaxed);
}

}  // namespace

// Each block is written as soon as it verifies, in any order: a block received past one
// still coming is on disk once it is known good, so a stop, a fault or a kill throws
// away no more than what was still on its way. A block that does not verify is never
// written.
void check_stage(BlockLine& line, std::size_t lane, const Job& job) {
  while (Block* block = line.next(Stage::check, lane)) {
    if (!block->fault) check_and_write(line, *block, job);
    line.done(Stage::check, lane);
  }
}

void digest_stage(BlockLine& line, release::Hasher& digest) {
  for (auto run = line.next_run(Stage::digest); run.count; run = line.next_run(Stage::digest)) {
    for (std::uint64_t k = 0; k < run.count; ++k) {
      const Block& block = line.at(run.first + k);
      // The pass ends here; a fault makes the digest moot, a miss leaves it to the next
      // pass. The blocks before it are digested.
      if (block.fault || block.missed) {
        if (k) line.done(Stage::digest, 0, k);
        return;
      }
      digest.update(bytes_of(block.bytes));
    }
    line.done(Stage::digest, 0, run.count);
  }
}

namespace {

// Starts the device writing blocks a little behind the newest one, so dirty pages do
// not pile up for the final flush; the lag leaves the newest pages to the page cache
// a little longer, where the next writes may still merge with them.
class Writeback {
 public:
  // `from`: where this pass's writes begin; pages before it are already on their way.
  Writeback(int fd, std::uint64_t from) : fd_(fd), from_(from) {}

  void written(std::uint64_t end) {
    if (end < from_ + kLag + kStep) return;
    // Only a hint: the final full flush reports any error of writing these pages.
    (void)platform::start_writeback(fd_, from_, end - kLag - from_);
    from_ = end - kLag;
  }

 private:
  static constexpr std::uint64_t kLag = 4 << 20;
  static constexpr std::uint64_t kStep = 8 << 20;
  int fd_;
  std::uint64_t from_;
};

}  // namespace

bool Reports::due(std::uint64_t end, bool last) {
  if (last || pace_.bytes == 0 || end - told_ >= pace_.bytes) return true;
  return pace_.interval.count() > 0 &&
         std::chrono::steady_clock::now() - told_at_ >= pace_.interval;
}

void Reports::tell(std::uint64_t end, std::uint64_t fetched) {
  told_ = end;
  if (pace_.interval.count() > 0) told_at_ = std::chrono::steady_clock::now();
  if (on_block_) on_block_(end, fetched);
}

// The write stage, on the caller's thread: takes the verified blocks in order, a run at
// a time (the check stage has written them), starts their writeback and reports them as
// `reports` paces it, then waits for the archive digest to catch up. Returns where the
// next pass begins when a block missed, nothing when every block is in.
Result<std::optional<Resume>> write_stage(BlockLine& line, const Job& job, const Resume& resume,
                                          std::uint64_t& fetched, Reports& reports) {
  const auto& chunks = job.release.chunks;
  Writeback writeback(job.file.get(), resume.start);
  for (std::size_t i = resume.first; i < chunks.size();) {
    const BlockLine::Run run = line.next_run(Stage::write);
    if (!run.count) return fail(Error::stopped(msg::download_stopped));
    std::uint64_t taken = 0;  // blocks of the run passed but not yet marked done
    for (std::uint64_t k = 0; k < run.count; ++k, ++i) {
      Block& block = line.at(run.first + k);
      if (block.fault) return fail(std::move(*block.fault));
      if (block.missed) {
        if (taken) line.done(Stage::write, 0, taken);
        if (!line.wait_digested(i - resume.first))
          return fail(Error::stopped(msg::download_stopped));
        return Resume{.first = i, .start = block.start, .missed = block.origin};
      }
      const std::uint64_t end = block.start + block.bytes.size();
      if (block.origin != Origin::resumed) writeback.written(end);
      if (block.origin == Origin::fetched) fetched += block.bytes.size();
      ++taken;
      if (!reports.due(end, i + 1 == chunks.size())) continue;
      line.done(Stage::write, 0, std::exchange(taken, 0));
      reports.tell(end, fetched);
      // A stop asked for in the report ends the pass before the next block is reported.
      if (line.winding()) return fail(Error::stopped(msg::download_stopped));
    }
    if (taken) line.done(Stage::write, 0, taken);
  }
  if (!line.wait_digested(chunks.size() - resume.first))
    return fail(Error::stopped(msg::download_stopped));
  return std::nullopt;
}

}  // namespace kv::download
