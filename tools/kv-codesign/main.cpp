// kv-codesign: the Linux stand-in for `codesign --verify --deep --strict APP`. It
// checks the content seal that `kvl-publish seal` wrote into the bundle.
//
// Exit status: 0 the bundle is exactly as sealed, 1 it is not (the reason on standard
// error), 2 usage error.

#include <cstdio>
#include <string_view>

#include "seal.hpp"

int main(int argc, char** argv) {
  if (argc != 5 || std::string_view(argv[1]) != "--verify" ||
      std::string_view(argv[2]) != "--deep" || std::string_view(argv[3]) != "--strict") {
    std::fprintf(stderr, "usage: kv-codesign --verify --deep --strict APP\n");
    return 2;
  }
  if (auto checked = kv::seal::check(argv[4]); !checked) {
    std::fprintf(stderr, "%s: %s\n", argv[4], checked.error().describe().c_str());
    return 1;
  }
  return 0;
}
