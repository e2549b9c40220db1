/*
 * Hashes a stream of pieces on one worker thread, which takes them one at a time through a single
 * slot guarded by the mutex. Feeding and finishing both wait until the worker is idle, so pieces
 * are hashed in call order and at most one is pending.
 */
#include "download/digest.hpp"

#include <system_error>

namespace kv::download {

Result<std::unique_ptr<BackgroundDigest>> BackgroundDigest::start() {
  std::unique_ptr<BackgroundDigest> digest(new BackgroundDigest());
  try {
    digest->worker_ = std::thread(&BackgroundDigest::run, digest.get());
  } catch (const std::system_error& error) {
    return fail(Error::system(error.code().value(), "start the hashing thread"));
  }
  return digest;
}

BackgroundDigest::~BackgroundDigest() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void BackgroundDigest::wait_idle(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return !busy_; });
}

void BackgroundDigest::feed(std::span<const char> bytes) {
  {
    std::unique_lock lock(mutex_);
    wait_idle(lock);
    job_ = bytes;
    busy_ = true;
  }
  changed_.notify_all();
}

std::string BackgroundDigest::finish() {
  std::unique_lock lock(mutex_);
  wait_idle(lock);
  return hasher_.finish();
}

void BackgroundDigest::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return busy_ || stopping_; });
    // A stop ends the loop only when no piece is pending; one already fed is hashed before the
    // destructor's join returns.
    if (!busy_) return;
    auto job = job_;
    // Hashing runs unlocked, while busy_ stays true and keeps feed() and finish() away from job_
    // and hasher_.
    lock.unlock();
    hasher_.update(std::string_view(job.data(), job.size()));
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace kv::download
