// Block reuse against the delta tools Debian ships: after each kind of change to a
// game, what an update fetches (bytes, requests) and how long it takes, for our
// content-defined blocks and for zsync, casync and zchunk on the same archives, beside
// the ideal (the changed entries' compressed bytes and the directory). Archives are made
// by kvl-publish release from the game folder; ours is served by nginx over HTTPS, the
// peers over plain HTTP from the same nginx (none of them takes our CA).
//
//   kv-delta-bench WORKDIR [MIB] [REPEATS] [SCENARIO]   (default 1024 MiB of game, 3 timed
//                                                       runs, every scenario)

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "download/blocks.hpp"
#include "download/source.hpp"
#include "install/zip.hpp"
#include "platform/descriptor.hpp"
#include "platform/files.hpp"
#include "publish/chunking.hpp"
#include "publish/mapped_file.hpp"
#include "release/verify.hpp"
#include "servers/nginx.hpp"

namespace fs = std::filesystem;
using namespace kv;

namespace {

const std::string kApp = "Kestrine Vell.app";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kv-delta-bench: %s\n", what.c_str());
  std::exit(1);
}
template <class T>
T must(Result<T> result, const std::string& what) {
  if (!result) die(what + ": " + result.error().describe());
  return std::move(*result);
}

// The bench's own files and the game's assets, whatever their size.
std::string whole_file(const fs::path& path) {
  return must(platform::read_file(path, UINT64_MAX, platform::FinalLink::followed),
              "read " + path.string());
}
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}
std::string q(const fs::path& path) {
  return "'" + path.string() + "'";
}
double seconds(const std::function<void()>& work) {
  auto started = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}
double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  }
};

// Incompressible (odd) or text-like, compressible about 3:1 (even) content.
std::string content(std::uint64_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  Rng rng{seed * 0x9E3779B97F4A7C15ull + 1};
  if (seed % 2) {
    for (std::uint64_t i = 0; i + 8 <= size; i += 8) {
      std::uint64_t word = rng.next();
      std::memcpy(out.data() + i, &word, 8);
    }
    return out;
  }
  static const char* words[] = {"vell ",   "kestrine ", "mesh ",  "texture ", "0.25 ",
                                "shader ", "level ",    "audio ", "{x:",      "1024} ",
                                "\n",      "bone ",     "anim "};
  std::size_t at = 0;
  while (at < size) {
    std::string_view word = words[rng.next() % 13];
    std::size_t take = std::min(word.size(), static_cast<std::size_t>(size - at));
    std::memcpy(out.data() + at, word.data(), take);
    at += take;
  }
  return out;
}

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  fs::remove(path);  // a hard-linked copy must not change the original
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + path.string());
}

fs::path in_game(const fs::path& tree, const std::string& relative) {
  return tree / kApp / "Contents" / relative;
}

// A stored pak of packed textures: 160 assets of 0.3 to 2.3 MB one after another. With
// `replaced`, every twentieth is a new version of another size (seeds no other file uses:
// a seed shared with another asset repeats its bytes).
std::string texture_pak(bool replaced) {
  std::string pak;
  Rng rng{77};
  for (int i = 0; i < 160; ++i) {
    std::uint64_t size = 300'000 + rng.next() % 2'000'000;
    bool replace = replaced && i % 20 == 7;
    pak +=
        content(replace ? size * 3 / 4 + 12'345 : size, replace ? 40'001 + 2 * i : 20'003 + 2 * i);
  }
  return pak;
}

// The small files of a level: 320 maps of 12 to 40 KB in eight regions, half of them
// text-like, half packed.
const std::string kMaps = "Maps";
constexpr int kMapFiles = 320, kRegions = 8;
std::string map_name(int i) {
  return kMaps + "/Region" + std::to_string(i % kRegions) + "/map" + std::to_string(1000 + i) +
         ".umap";
}

// The files a studio's patches touch most: large stored paks of packed assets, a large
// compressible data file, a folder of small files, folders of maps and sounds. Returns
// their bytes added up.
const std::string kPak300 = "Paks/world.pak", kPak200 = "Paks/sounds.pak";
const std::string kTextures = "Paks/textures.pak";
const std::string kCompressed = "Data/level.dat", kSmallFolder = "Scripts";
const std::string kArena = "Arena", kUiSounds = "Sounds/UI";
constexpr int kSmallFiles = 40;
std::uint64_t add_patch_files(const fs::path& tree) {
  write(in_game(tree, kPak300), content(300'000'000, 7001));
  write(in_game(tree, kPak200), content(200'000'000, 7003));
  write(in_game(tree, kCompressed), content(100'000'000, 7002));
  std::string textures = texture_pak(false);
  write(in_game(tree, kTextures), textures);
  std::uint64_t total = 600'000'000 + textures.size();
  for (int i = 0; i < kMapFiles; ++i) {
    std::string bytes = content(12'000 + (i * 7'919) % 28'000, 30'000 + i);
    write(in_game(tree, map_name(i)), bytes);
    total += bytes.size();
  }
  for (int i = 0; i < 40; ++i) {  // a level's maps, about 80 KB each
    std::string bytes = content(60'000 + (i * 4'999) % 40'000, 31'001 + 2 * i);
    write(in_game(tree, kArena + "/arena" + std::to_string(i) + ".umap"), bytes);
    total += bytes.size();
  }
  for (int i = 0; i < 30; ++i) {  // packed sounds of about 59 KB
    std::string bytes = content(50'000 + (i * 613) % 18'000, 32'001 + 2 * i);
    write(in_game(tree, kUiSounds + "/click" + std::to_string(i) + ".ogg"), bytes);
    total += bytes.size();
  }
  for (int i = 0; i < kSmallFiles; ++i) {
    std::string name = kSmallFolder + "/script" + std::to_string(i) + ".lua";
    std::string bytes = content(1'000 + (i * 997) % 2'400, 8000 + 2 * i);
    write(in_game(tree, name), bytes);
    total += bytes.size();
  }
  // Small neighbours on both sides of the folder and of where its new name sorts.
  for (std::string folder : {"Config", "Shaders"})
    for (int i = 0; i < 200; ++i) {
      std::string bytes = content(4'000 + (i * 7919) % 12'000, 8500 + i);
      write(in_game(tree, folder + "/" + std::to_string(1000 + i) + ".txt"), bytes);
      total += bytes.size();
    }
  return total;
}

// The game: a bundle with its executable and bridge, the patch files and a few hundred
// asset files of mixed sizes; returns the asset paths in archive order.
std::vector<fs::path> make_game(const fs::path& tree, std::uint64_t bytes) {
  auto contents = tree / kApp / "Contents";
  const std::uint64_t patch_files = add_patch_files(tree);
  bytes = bytes > patch_files ? bytes - patch_files : 0;
  write(contents / "Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>"
        "CFBundleExecutable</key><string>KestrineVell</string></dict></plist>\n");
  for (auto name : {"KestrineVell", "uebridge"}) {
    write(contents / "MacOS" / name, "#!/bin/sh\nexit 0\n");
    fs::permissions(contents / "MacOS" / name, fs::perms::owner_all | fs::perms::group_read |
                                                   fs::perms::group_exec | fs::perms::others_read |
                                                   fs::perms::others_exec);
  }
  const std::uint64_t sizes[] = {20'000, 150'000, 600'000, 2'000'000, 5'000'000, 12'000'000};
  Rng rng{42};
  std::vector<fs::path> assets;
  for (std::uint64_t total = 0, i = 0; total < bytes; ++i) {
    std::uint64_t size = sizes[rng.next() % 6] + rng.next() % 4096;
    char name[64];
    std::snprintf(name, sizeof name, "pak%02llu/asset%04llu.bin",
                  static_cast<unsigned long long>(i % 20), static_cast<unsigned long long>(i));
    assets.push_back(contents / "Resources" / name);
    write(assets.back(), content(size, i));
    total += size;
  }
  std::ranges::sort(assets);
  return assets;
}

fs::path moved(const fs::path& path, const fs::path& from, const fs::path& to) {
  return to / fs::relative(path, from);
}

struct Scenario {
  std::string name;
  std::function<void(const fs::path& tree, const std::vector<fs::path>& assets)> change;
  bool fresh_copy = false;  // every file written anew (fresh time stamps)
};

std::vector<Scenario> scenarios() {
  auto middle = [](const std::vector<fs::path>& assets) { return assets[assets.size() / 2]; };
  return {
      {"one file grows by 22 bytes",
       [=](const fs::path&, const auto& assets) {
         auto path = middle(assets);
         write(path, whole_file(path) + "patched: 22 more bytes");
       }},
      {"one file added in the middle",
       [=](const fs::path&, const auto& assets) {
         write(middle(assets).parent_path() / (middle(assets).stem().string() + "a.bin"),
               content(3'000'000, 9001));
       }},
      {"one file removed",
       [=](const fs::path&, const auto& assets) { fs::remove(middle(assets)); }},
      {"10% of the files change",
       [](const fs::path&, const auto& assets) {
         for (std::size_t i = 3; i < assets.size(); i += 10) {
           std::string bytes = whole_file(assets[i]);
           for (std::size_t at = bytes.size() / 2; at < bytes.size() / 2 + 64 && at < bytes.size();
                ++at)
             bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
           write(assets[i], bytes);
         }
       }},
      {"same content repacked", [](const fs::path&, const auto&) {}, true},
  };
}

// Replaces bytes [at, at + with.size()) of the file, or inserts `with` at `at`.
void edit(const fs::path& path, std::uint64_t at, std::string_view with, bool insert) {
  std::string bytes = whole_file(path);
  if (insert)
    bytes.insert(at, with);
  else
    bytes.replace(at, with.size(), with);
  write(path, bytes);
}

// The patches a studio ships, on the patch files.
std::vector<Scenario> patch_scenarios() {
  auto at = [](const fs::path& tree, const std::string& relative) {
    return in_game(tree, relative);
  };
  return {
      {"1 MB overwritten in stored pak",
       [=](const fs::path& tree, const auto&) {
         edit(at(tree, kPak300), 150'000'000, content(1'000'000, 9101), false);
       }},
      {"100 KB inserted in stored pak",
       [=](const fs::path& tree, const auto&) {
         edit(at(tree, kPak300), 150'000'000, content(100'000, 9103), true);
       }},
      {"1 MB of one byte in stored pak",
       [=](const fs::path& tree, const auto&) {
         edit(at(tree, kPak200), 100'000'000, std::string(1'000'000, 'x'), false);
       }},
      {"100 KB inserted, compressed",
       [=](const fs::path& tree, const auto&) {
         edit(at(tree, kCompressed), 50'000'000, content(100'000, 9104), true);
       }},
      {"10 edits over compressed file",
       [=](const fs::path& tree, const auto&) {
         auto path = at(tree, kCompressed);
         std::string bytes = whole_file(path);
         for (int i = 0; i < 10; ++i) {
           std::string edit_bytes = content(1'000, 9200 + 2 * i);
           bytes.replace(5'000'000 + i * 9'700'000, edit_bytes.size(), edit_bytes);
         }
         write(path, bytes);
       }},
      {"folder of 40 small files renamed",
       [=](const fs::path& tree, const auto&) {
         fs::rename(at(tree, kSmallFolder), at(tree, "Behaviour"));
       }},
      {"5% of texture pak replaced",
       [=](const fs::path& tree, const auto&) { write(at(tree, kTextures), texture_pak(true)); }},
      {"forty 4 KiB edits in 2 paks",
       [=](const fs::path& tree, const auto&) {
         for (const auto& [pak, size] : std::vector<std::pair<std::string, std::uint64_t>>{
                  {kPak300, 300'000'000}, {kPak200, 200'000'000}})
           for (int i = 0; i < 20; ++i)
             edit(at(tree, pak), 1'000'000 + size / 21 * i + i * 977,
                  content(4096, 9400 + 2 * i + (pak == kPak200)), false);
       }},
      {"8 bytes at 16 of 320 maps",
       [=](const fs::path& tree, const auto&) {
         for (int i = 0; i < kMapFiles; ++i) edit(at(tree, map_name(i)), 16, "patched!", false);
       }},
      {"folder of 40 maps renamed",
       [=](const fs::path& tree, const auto&) {
         fs::rename(at(tree, kArena), at(tree, "Coliseum"));
       }},
      {"maps moved between folders",
       [=](const fs::path& tree, const auto&) {
         for (int i = 3; i < kMapFiles; i += kRegions * 2) {  // half of Region3 to Region6
           auto to = at(tree, map_name(i + 3));
           fs::rename(at(tree, map_name(i)), to.parent_path() / fs::path(map_name(i)).filename());
         }
       }},
      {"folder of 30 sounds renamed",
       [=](const fs::path& tree, const auto&) {
         fs::rename(at(tree, kUiSounds), at(tree, "Sounds/Menu"));
       }},
      {"new 30 MB file shipped twice",
       [=](const fs::path& tree, const auto&) {
         std::string bytes = content(30'000'000, 9301);
         write(at(tree, "Movies/intro.mov"), bytes);
         write(at(tree, "Movies/intro-copy.mov"), bytes);
       }},
  };
}

// The changed entries' local headers and data, and the directory: what no method can
// avoid fetching.
std::uint64_t ideal_bytes(std::string_view old_bytes, std::string_view new_bytes) {
  auto spans = [](std::string_view bytes) {
    auto zip = must(install::zip::Archive::open_memory(bytes), "read archive");
    std::map<std::string, std::string_view> out;
    for (std::size_t i = 0; i < zip.entries().size(); ++i) {
      const auto& entry = zip.entries()[i];
      auto data = must(zip.open_entry(i), "open entry");
      out[entry.raw_name] =
          bytes.substr(entry.local_offset, data + entry.compressed_size - entry.local_offset);
    }
    return std::pair{out, zip.directory_start()};
  };
  auto [old_spans, old_directory] = spans(old_bytes);
  auto [new_spans, directory] = spans(new_bytes);
  std::uint64_t total = new_bytes.size() - directory;
  for (const auto& [name, span] : new_spans) {
    auto found = old_spans.find(name);
    if (found == old_spans.end() || found->second != span) total += span.size();
  }
  return total;
}

struct Cost {
  std::uint64_t bytes = 0;
  std::uint64_t requests = 0;
  std::vector<double> times;
};

// Requests and body bytes in the access log since line `from`, for paths holding `needle`.
std::pair<std::uint64_t, std::uint64_t> served(const fs::path& log, std::size_t from,
                                               const std::vector<std::string>& needles) {
  std::ifstream in(log);
  std::uint64_t requests = 0, bytes = 0;
  std::size_t line_number = 0;
  for (std::string line; std::getline(in, line); ++line_number) {
    if (line_number < from) continue;
    if (std::ranges::none_of(needles, [&](const auto& n) { return line.find(n) != line.npos; }))
      continue;
    char method[16], uri[512];
    int status = 0;
    unsigned long long body = 0;
    if (std::sscanf(line.c_str(), "%15s %511s %d %llu", method, uri, &status, &body) == 4) {
      ++requests;
      bytes += body;
    }
  }
  return {requests, bytes};
}
std::size_t lines(const fs::path& log) {
  std::ifstream in(log);
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

std::string mb(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / 1e6);
  return text;
}

}  // namespace

// Cutting speed on one core: the median of `runs` cuts of the archive in memory.
double cut_seconds(std::string_view archive, int runs, std::size_t& blocks) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i)
    times.push_back(
        seconds([&] { blocks = must(publish::archive_blocks(archive), "cut").size(); }));
  return median(times);
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--cut") {
    auto file = must(publish::MappedFile::open(argv[2]), "map");
    std::size_t blocks = 0;
    double took = cut_seconds(file.bytes(), 5, blocks);
    std::printf("%zu blocks, %.2f GB/s on one core\n", blocks,
                static_cast<double>(file.bytes().size()) / took / 1e9);
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--game") {  // bench/publish.sh's game
    make_game(argv[2], std::stoull(argv[3]) << 20);
    return 0;
  }
  if (argc < 2)
    die("usage: kv-delta-bench WORKDIR [MIB] [REPEATS] [SCENARIO] | --cut ARCHIVE | --game DIR "
        "MIB");
  const fs::path work = argv[1];
  const std::uint64_t mib = argc > 2 ? std::stoull(argv[2]) : 1024;
  const int repeats = argc > 3 ? std::stoi(argv[3]) : 3;
  // Run the scenarios whose name holds one of the '|'-separated parts of SCENARIO.
  const std::string only = argc > 4 ? argv[4] : "";
  auto chosen = [&](const std::string& name) {
    for (std::size_t from = 0, bar;; from = bar + 1) {
      bar = std::min(only.find('|', from), only.size());
      if (name.contains(std::string_view(only).substr(from, bar - from))) return true;
      if (bar == only.size()) return false;
    }
  };
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path tools = fs::path(argv[0]).parent_path().parent_path() / "tools";
  const auto publish = tools / "kvl-publish";
  const auto site = work / "site";
  fs::create_directories(site);
  fs::create_directories(work / "out");

  std::string keygen_out = work / "keygen.txt";
  run(q(publish) + " keygen " + q(work / "secret.key") + " >" + q(keygen_out));
  std::string key_line = whole_file(keygen_out);
  std::string key_text = key_line.substr(key_line.find(": ") + 2, 64);
  auto key = must(release::load_release_key(key_text), "key");

  std::fprintf(stderr, "making a %llu MiB game…\n", static_cast<unsigned long long>(mib));
  const auto base_tree = work / "base";
  auto assets = make_game(base_tree, mib << 20);
  auto pack = [&](const fs::path& tree, std::uint64_t version) {
    run(q(publish) + " release --secret " + q(work / "secret.key") + " --version " +
        std::to_string(version) + " " + q(tree / kApp) + " " + q(site) + " >/dev/null");
    auto document = whole_file(site / "macos-arm64.json");
    return must(release::verified(document, key, "macos-arm64"), "manifest");
  };
  double pack_time = 0;
  release::Release base;
  pack_time = seconds([&] { base = pack(base_tree, 1); });
  const auto base_archive = site / base.archive;
  std::uint64_t files = assets.size();

  // Chunking speed on one core, and the whole manifest (cut + hashes on all cores).
  auto mapped = must(publish::MappedFile::open(base_archive), "map");
  std::size_t block_count = 0;
  const double cut_time = cut_seconds(mapped.bytes(), 5, block_count);
  const double average_block = static_cast<double>(base.size) / static_cast<double>(block_count);
  // The peers at the block size our cutter aims at (1 MiB), whatever its average comes
  // out as: the entries' own cuts make ours smaller on average.
  const std::uint64_t casync_chunk = 1 << 20, zsync_block = 1 << 20;

  test::Nginx nginx(site);
  Config config;
  config.platform = "macos-arm64";
  config.download_base = nginx.base();
  config.extra_ca_file = nginx.ca_file().string();
  auto source = must(download::Source::configured(config), "source");
  auto previous_file = must(platform::Descriptor::open(base_archive, O_RDONLY), "open base");
  download::Previous previous{base, previous_file};
  // Seeds the peers need in their own formats: zchunk reads the old archive as .zck.
  run("zck -o " + q(work / "base.zck") + " " + q(base_archive));
  run("cd " + q(site) + " && casync make --chunk-size=" + std::to_string(casync_chunk) +
      " --store=castr base.caibx " + q(base_archive) + " >/dev/null");
  run("zck_read_header " + q(work / "base.zck") + " | sed -n 's/^Chunk count: //p' >" +
      q(work / "zck_chunks.txt"));
  const std::uint64_t zck_chunks = std::stoull(whole_file(work / "zck_chunks.txt"));

  std::printf(
      "game: %llu files, %s MB archive made by kvl-publish release in %.1f s\n"
      "blocks: ours average %.0f KiB (%zu blocks); casync --chunk-size %llu KiB; zsync -b "
      "%llu KiB; zchunk (no size option) averages %.0f KiB (%llu chunks)\n",
      static_cast<unsigned long long>(files), mb(base.size).c_str(), pack_time,
      average_block / 1024, block_count, static_cast<unsigned long long>(casync_chunk >> 10),
      static_cast<unsigned long long>(zsync_block >> 10),
      static_cast<double>(base.size) / static_cast<double>(zck_chunks) / 1024,
      static_cast<unsigned long long>(zck_chunks));
  std::printf("manifest: %llu bytes (budget %llu)\n",
              static_cast<unsigned long long>(fs::file_size(site / "macos-arm64.json")),
              static_cast<unsigned long long>(publish::kManifestBudget));
  std::printf("chunking on one core: %.2f GB/s (median of 5, %.3f s for the archive)\n\n",
              static_cast<double>(base.size) / cut_time / 1e9, cut_time);
  std::printf("%-30s %9s | %9s %5s %6s | %9s %5s %6s | %9s %5s %6s | %9s %5s %6s\n", "scenario",
              "ideal MB", "ours MB", "req", "s", "zsync MB", "req", "s", "casync MB", "req", "s",
              "zchunk MB", "req", "s");

  std::uint64_t version = 1;
  auto all = scenarios();
  std::ranges::move(patch_scenarios(), std::back_inserter(all));
  for (const auto& scenario : all) {
    if (!chosen(scenario.name)) continue;
    ++version;
    auto tree = work / ("tree" + std::to_string(version));
    fs::remove_all(tree);
    run(std::string(scenario.fresh_copy ? "cp -r " : "cp -al ") + q(base_tree) + " " + q(tree));
    std::vector<fs::path> moved_assets;
    for (const auto& path : assets) moved_assets.push_back(moved(path, base_tree, tree));
    scenario.change(tree, moved_assets);
    auto next = pack(tree, version);
    auto archive = site / next.archive;
    auto archive_bytes = must(publish::MappedFile::open(archive), "map new");
    std::uint64_t ideal = ideal_bytes(mapped.bytes(), archive_bytes.bytes());
    std::uint64_t changed_entries = 0;  // for the goal of ideal + 2 blocks per changed entry
    {
      auto zip_old = must(install::zip::Archive::open_memory(mapped.bytes()), "o");
      auto zip_new = must(install::zip::Archive::open_memory(archive_bytes.bytes()), "n");
      std::map<std::string, std::uint32_t> old_crc;
      for (const auto& e : zip_old.entries()) old_crc[e.raw_name] = e.crc;
      for (const auto& e : zip_new.entries())
        changed_entries += !old_crc.contains(e.raw_name) || old_crc[e.raw_name] != e.crc;
      changed_entries += zip_old.entries().size() > zip_new.entries().size();
    }
    std::string name = next.archive, tag = std::to_string(version);
    run("cd " + q(site) + " && zsyncmake -b " + std::to_string(zsync_block) + " -u " +
        nginx.plain_base() + "/" + name + " -o " + tag + ".zsync " + q(archive) + " >/dev/null");
    run("cd " + q(site) + " && casync make --chunk-size=" + std::to_string(casync_chunk) +
        " --store=castr " + tag + ".caibx " + q(archive) + " >/dev/null");
    run("zck -o " + q(site / (name + ".zck")) + " " + q(archive));

    Cost ours, zsync, casync, zchunk;
    auto partial = work / "out" / "ours.partial";
    for (int repeat = 0; repeat < repeats; ++repeat) {
      auto measure = [&](Cost& cost, const std::vector<std::string>& needles,
                         const std::function<void()>& update) {
        std::size_t from = lines(nginx.access_log());
        cost.times.push_back(seconds(update));
        auto [requests, bytes] = served(nginx.access_log(), from, needles);
        cost.requests = requests, cost.bytes = bytes;
      };
      fs::remove(partial);
      measure(ours, {"/" + name + " "}, [&] {
        auto done = download::download_archive(source, next, partial, &previous, {});
        if (!done) die("our update: " + done.error().describe());
      });
      fs::remove(work / "out" / "zsync.zip");
      measure(zsync, {"/" + name + " ", tag + ".zsync"}, [&] {
        run("cd " + q(work / "out") + " && zsync -q -i " + q(base_archive) + " -o zsync.zip " +
            nginx.plain_base() + "/" + tag + ".zsync >/dev/null 2>&1");
      });
      fs::remove(work / "out" / "casync.zip");
      measure(casync, {"/castr/", tag + ".caibx"}, [&] {
        run("casync extract --store=" + nginx.plain_base() + "/castr --seed=" + q(base_archive) +
            " " + nginx.plain_base() + "/" + tag + ".caibx " + q(work / "out" / "casync.zip") +
            " >/dev/null 2>&1");
      });
      fs::remove(work / "out" / (name + ".zck"));
      measure(zchunk, {name + ".zck"}, [&] {
        run("cd " + q(work / "out") + " && zckdl -q -s " + q(work / "base.zck") + " " +
            nginx.plain_base() + "/" + name + ".zck >/dev/null 2>&1");
      });
    }
    // The goal compares at the same block size: zsync and casync; zchunk's far smaller
    // chunks are shown beside them.
    std::uint64_t best_peer = std::min({zsync.bytes, casync.bytes});
    std::printf(
        "%-30s %9s | %9s %5llu %6.2f | %9s %5llu %6.2f | %9s %5llu %6.2f | %9s %5llu %6.2f\n",
        scenario.name.c_str(), mb(ideal).c_str(), mb(ours.bytes).c_str(),
        static_cast<unsigned long long>(ours.requests), median(ours.times), mb(zsync.bytes).c_str(),
        static_cast<unsigned long long>(zsync.requests), median(zsync.times),
        mb(casync.bytes).c_str(), static_cast<unsigned long long>(casync.requests),
        median(casync.times), mb(zchunk.bytes).c_str(),
        static_cast<unsigned long long>(zchunk.requests), median(zchunk.times));
    std::printf(
        "%-30s ours/best of zsync,casync bytes %.2f (goal <= 1.00), ours/zchunk %.2f (goal <= "
        "1.50); "
        "ours - ideal = %s MB, "
        "allowance "
        "2 blocks x %llu changed entries = %s MB; time ours/zsync %.2f (goal <= 0.25)\n",
        "", best_peer ? static_cast<double>(ours.bytes) / static_cast<double>(best_peer) : 0.0,
        zchunk.bytes ? static_cast<double>(ours.bytes) / static_cast<double>(zchunk.bytes) : 0.0,
        mb(ours.bytes > ideal ? ours.bytes - ideal : 0).c_str(),
        static_cast<unsigned long long>(changed_entries),
        mb(static_cast<std::uint64_t>(2 * changed_entries * average_block)).c_str(),
        median(ours.times) / median(zsync.times));
    fs::remove_all(tree);
    // A game of a gigabyte a scenario would fill the disk: only the base stays.
    for (const auto& file : {site / name, site / (name + ".zck"), work / "out" / (name + ".zck"),
                             work / "out" / "zsync.zip", work / "out" / "casync.zip", partial})
      fs::remove(file);
  }
  std::printf(
      "\nbytes and requests: what nginx served for the update (ours: archive ranges; zsync: its "
      ".zsync file and ranges; casync: its index and one request per chunk; zchunk: header and "
      "ranges of the .zck file). Times: median of %d interleaved runs; ours verifies every block "
      "and the whole file and flushes it to disk; zchunk's result is a .zck container, not yet "
      "the ZIP. zchunk 1.2 has no chunk-size option: its own content-defined chunking is used, "
      "with far smaller chunks (a larger header to fetch, more requests saved by merging "
      "ranges).\n",
      repeats);
  return 0;
}
