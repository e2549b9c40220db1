#include "download/pieces.hpp"

#include <system_error>

#include "base/messages.hpp"
#include "platform/process.hpp"

namespace kv::download {

Fetcher::Fetcher(const Source& source, const release::Release& release, BlockLine& line,
                 std::size_t connections)
    : source_(source), release_(release), line_(line), connections_(connections) {
  threads_.reserve(connections_);
  line_.watch_end([this](std::uint64_t first_dropped) { drop_from(first_dropped); });
}

Fetcher::~Fetcher() {
  drop_from(0);
  for (auto& thread : threads_) thread.join();
  line_.watch_end({});
}

Result<void> Fetcher::add(Piece piece) {
  std::lock_guard lock(mutex_);
  if (stopping_) return {};
  queue_.push_back(std::move(piece));
  if (idle_ > 0 || threads_.size() >= connections_) {
    wake_.notify_one();
    return {};
  }
  try {
    threads_.emplace_back([this] {
      platform::name_this_thread("kv-fetch");
      work();
    });
  } catch (const std::system_error& error) {
    // The threads already running take the piece; with none there is no way on.
    if (threads_.empty()) return fail(Error::system(error.code().value(), "start a connection"));
  }
  return {};
}

void Fetcher::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  wake_.notify_all();
}

void Fetcher::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || closed_ || !queue_.empty(); });
    --idle_;
    if (stopping_ || queue_.empty()) return;
    Piece piece = std::move(queue_.front());
    queue_.pop_front();
    auto active = active_.insert(active_.end(), Active{piece.blocks.front().sequence, {}});
    std::stop_token stop = active->stop.get_token();
    lock.unlock();
    fetch(piece, stop);
    piece = {};  // the response goes before the lock is taken again
    lock.lock();
    active_.erase(active);
  }
}

// Reads the piece block by block into the line. A broken or stalled stream is given a
// second chance on a new connection (the broken one is closed with its transfer), from
// the first block it did not deliver.
void Fetcher::fetch(Piece& piece, std::stop_token stop) {
  std::optional<Range> stream = std::move(piece.opened);
  bool retried = false;
  for (std::size_t i = 0; i < piece.blocks.size();) {
    const PieceBlock& block = piece.blocks[i];
    if (stop.stop_requested() || line_.dropped(block.sequence)) return;
    if (!stream) {
      auto opened = source_.range(release_, block.start, piece.last(), stop);
      if (!opened) {
        if (!stop.stop_requested()) line_.fault_at(block.sequence, std::move(opened).error());
        return;
      }
      stream.emplace(std::move(*opened));
    }
    if (auto read = stream->read_exact(block.bytes); !read) {
      if (stop.stop_requested()) return;
      stream.reset();
      if (!std::exchange(retried, true)) continue;
      line_.fault_at(block.sequence, std::move(read).error().with(msg::download_interrupted));
      return;
    }
    line_.complete(block.sequence);
    ++i;
  }
  if (stream) stream->finish();  // the connection serves the next piece
}

// The line ends before `first_dropped`: pieces that start there or later are of no use,
// queued or in flight. A piece that starts before it stops by itself at its first
// dropped block.
void Fetcher::drop_from(std::uint64_t first_dropped) {
  std::lock_guard lock(mutex_);
  if (first_dropped == 0) stopping_ = true;
  std::erase_if(queue_,
                [&](const Piece& piece) { return piece.blocks.front().sequence >= first_dropped; });
  for (auto& active : active_)
    if (active.first >= first_dropped) active.stop.request_stop();
  wake_.notify_all();
}

}  // namespace kv::download
