#include "download/stages.hpp"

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
  while (Block* block = line.next(Stage::digest)) {
    // The pass ends here; a fault makes the digest moot, a miss leaves it to the next pass.
    if (block->fault || block->missed) return;
    digest.update(bytes_of(block->bytes));
    line.done(Stage::digest);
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

// The write stage, on the caller's thread: takes the verified blocks in order (the check
// stage has written them), starts their writeback and reports each one, then waits for
// the archive digest to catch up. Returns where the next pass begins when a block
// missed, nothing when every block is in.
Result<std::optional<Resume>> write_stage(BlockLine& line, const Job& job, const Resume& resume,
                                          std::uint64_t& fetched, const OnBlock& on_block) {
  const auto& chunks = job.release.chunks;
  Writeback writeback(job.file.get(), resume.start);
  for (std::size_t i = resume.first, passed = 0; i < chunks.size(); ++i, ++passed) {
    Block* block = line.next(Stage::write);
    if (!block) return fail(Error::stopped(msg::download_stopped));
    if (block->fault) return fail(std::move(*block->fault));
    if (block->missed) {
      if (!line.wait_digested(passed)) return fail(Error::stopped(msg::download_stopped));
      return Resume{.first = i, .start = block->start, .missed = block->origin};
    }
    const std::uint64_t end = block->start + block->bytes.size();
    if (block->origin != Origin::resumed) writeback.written(end);
    if (block->origin == Origin::fetched) fetched += block->bytes.size();
    line.done(Stage::write);
    if (on_block) on_block(end, fetched);
  }
  if (!line.wait_digested(chunks.size() - resume.first))
    return fail(Error::stopped(msg::download_stopped));
  return std::nullopt;
}

}  // namespace kv::download
