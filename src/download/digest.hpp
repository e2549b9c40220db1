#pragma once
// The running SHA-256 of a whole archive, computed on a thread of its own so that it
// overlaps with the hash of the next block: one core hashes about 250 MB/s here, and
// two hashes one after the other would halve the download's speed.

#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "release/verify.hpp"

namespace kv::download {

class BackgroundDigest {
 public:
  static Result<std::unique_ptr<BackgroundDigest>> start();
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  // Hashes `bytes` next, after the piece before it. The bytes must stay unchanged
  // until the following feed() or finish() returns.
  void feed(std::span<const char> bytes);
  // The digest text of everything fed, in order.
  std::string finish();

 private:
  BackgroundDigest() = default;
  void wait_idle(std::unique_lock<std::mutex>& lock);
  void run();

  release::Hasher hasher_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::span<const char> job_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace kv::download
