// Writes the seeds that start the ZIP fuzz targets off at the disguised entries, made
// by the fixture writer because no real tool makes them: a file whose local "xl" field
// makes it a link, a deep link that a Unicode Path field lifts to the top, a link whose
// name a NUL cuts short; at names that are one file on the target: repeated names,
// two links listed in another order than stored, composed and decomposed spellings,
// case variants, spellings that differ only in characters HFS+ ignores; at links that
// never resolve (a loop, a chain of 41) or that climb through a name folding to "..";
// and at entries that share bytes, one inside or across another's data, or behind a
// data descriptor that is not there. As game archives and as launcher packages.
//   zip_seeds ZIP_FOLDER PACKAGE_FOLDER
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using kv::fixtures::ZipEntry;

const std::string kUp = "../../../../../../../../../../../../etc";
const std::string kDeep = "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/";

std::vector<std::pair<std::string, ZipEntry>> disguised(const std::string& inside) {
  return {
      {"xl-link", kv::fixtures::xl_link(inside + "data", "../../../sentinel")},
      {"unicode-path-link", kv::fixtures::renamed_link(inside + kDeep + "etc", "etc", kUp)},
      {"nul-named-link", kv::fixtures::nul_named_link(inside + "etc", "/" + kDeep + "x", kUp)},
  };
}

ZipEntry utf8(ZipEntry entry) {
  entry.flags |= 1u << 11;
  return entry;
}

struct Seed {
  std::string name;
  std::vector<ZipEntry> entries;
  kv::fixtures::ZipOptions options;
};

std::vector<Seed> same_on_the_target(const std::string& inside) {
  using kv::fixtures::file;
  using kv::fixtures::link;
  return {
      {"repeated-name", {file(inside + "dup", "1"), file(inside + "dup", "2")}, {}},
      {"link-then-file", {link(inside + "dup", kUp), file(inside + "dup", "x")}, {}},
      {"two-links-reordered",
       {link(inside + "twin", "."), link(inside + "twin", kUp)},
       {.reverse_central = true}},
      {"decomposed-link-composed-path",
       {utf8(link(inside + "e\u0301", kUp)), utf8(file(inside + "\u00e9/x", "x"))},
       {}},
      {"composed-and-decomposed",
       {utf8(file(inside + "\u00e9", "1")), utf8(file(inside + "e\u0301", "2"))},
       {}},
      {"case-only-pair", {file(inside + "a/x", "1"), file(inside + "A/x", "2")}, {}},
      {"link-and-case-variant", {link(inside + "Lib", kUp), file(inside + "lib/x", "x")}, {}},
      {"hfs-ignorable-pair", {file(inside + "ab", "1"), utf8(file(inside + "a\u200cb", "2"))}, {}},
      {"link-and-ignorable-variant",
       {utf8(link(inside + "Lib\ufeff", kUp)), file(inside + "lib/x", "x")},
       {}},
  };
}

kv::fixtures::ZipEntry overlapping(kv::fixtures::ZipEntry entry, std::uint64_t bytes) {
  entry.overlap = bytes;
  return entry;
}

std::vector<Seed> unresolved_or_overlapping(const std::string& inside) {
  using kv::fixtures::file;
  using kv::fixtures::link;
  const auto inner = file(inside + "inner", "x");
  auto deferred = file(inside + "deferred", "data");
  deferred.flags |= 1u << 3;
  deferred.descriptor = ZipEntry::Descriptor::missing;
  return {
      {"link-loop", {link(inside + "a", "b"), link(inside + "b", "a")}, {}},
      {"link-chain-41", kv::fixtures::link_chain(inside + "hop", 41, "x"), {}},
      {"name-folding-to-dot-dot",
       {utf8(link(inside + "d/e/..\u200c", "../..")), utf8(link(inside + "b", "d/e/..\u200c/.."))},
       {}},
      {"entry-inside-another",
       {file(inside + "outer", "pad"), overlapping(inner, kv::fixtures::local_size(inner))},
       {}},
      {"entry-starting-in-another", {file(inside + "outer", "pad"), overlapping(inner, 10)}, {}},
      {"missing-data-descriptor", {deferred, inner}, {}},
  };
}

void write_seeds(const fs::path& folder, const std::vector<ZipEntry>& base,
                 const std::string& inside) {
  fs::create_directories(folder);
  for (const auto& [name, entry] : disguised(inside)) {
    auto entries = base;
    entries.push_back(entry);
    kv::fixtures::write_zip(folder / (name + ".zip"), entries);
  }
  auto seeds = same_on_the_target(inside);
  for (auto& seed : unresolved_or_overlapping(inside)) seeds.push_back(std::move(seed));
  for (const auto& seed : seeds) {
    auto entries = base;
    entries.insert(entries.end(), seed.entries.begin(), seed.entries.end());
    kv::fixtures::write_zip(folder / (seed.name + ".zip"), entries, seed.options);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zip_seeds ZIP_FOLDER PACKAGE_FOLDER\n");
    return 2;
  }
  write_seeds(argv[1], {kv::fixtures::file("Kestrine Vell.app/Contents/Info.plist", "<plist/>")},
              "");
  const std::string bundle = "Kestrine Vell Launcher.app/";
  write_seeds(
      argv[2],
      {kv::fixtures::file(bundle + "Contents/MacOS/kestrine-vell-launcher",
                          "Launcher 20261215133000 "
                          "5f3a1c0e9b8d7a6f5e4d3c2b1a0f9e8d7c6b5a49382716059f8e7d6c5b4a3928",
                          8)},
      bundle);
  return 0;
}
