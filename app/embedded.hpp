#pragma once
// The page files compiled into the program, Brotli-compressed. The definition of
// embedded_files() is generated at build time (kv_embed_page in app/CMakeLists.txt);
// which page a program carries is decided by the library it links.

#include <cstddef>
#include <span>
#include <string_view>

namespace kv::app {

struct EmbeddedFile {
  std::string_view path;
  std::string_view mime;
  std::span<const unsigned char> compressed;  // Brotli stream
  std::size_t size;                           // decompressed length
};

std::span<const EmbeddedFile> embedded_files();

}  // namespace kv::app
