#pragma once
// What the transfer tests share: a served folder, a configuration pointing at a test
// server, client limits (short ones only for the tests of the limits), and archives cut
// into small blocks.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/config.hpp"
#include "base/error.hpp"
#include "download/source.hpp"
#include "support/notices.hpp"
#include "support/releases.hpp"
#include "support/temp_dir.hpp"

namespace kv::test {

using namespace std::chrono_literals;

// For the tests of the limits themselves (a stall, a silent peer, a head that never
// comes): short, so the wait they are about ends quickly. Only those tests use them: a
// busy machine under a sanitizer can take longer than this for a TLS handshake.
inline download::HttpSettings short_limits() {
  download::HttpSettings settings;
  settings.resolve = settings.connect = settings.head = settings.read = 1500ms;
  return settings;
}

// Every other transfer test: the shipped limits, which no busy machine trips.
inline download::HttpSettings generous_limits() {
  return download::HttpSettings::shipped();
}

inline Config config_for(const std::string& base, const std::filesystem::path& ca_file) {
  Config config;
  config.platform = "macos-arm64";
  config.download_base = base;
  config.event_origin = base;
  config.extra_ca_file = ca_file.string();
  return config;
}

// Bytes that differ in every block, so a block put at the wrong offset never verifies.
inline std::string archive_bytes(std::size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

inline constexpr std::uint64_t kBlock = 64 * 1024;

inline release::Release release_of(const std::string& archive, std::uint64_t block = kBlock) {
  return Signer::release_of(archive, 1, block);
}

}  // namespace kv::test
