// Measures the verified block download against peer tools on the same archives,
// served by nginx over HTTPS on loopback, and prints one table of ratios.
//
//   kv-transfer-bench WORKDIR [MIB]     fresh, update, resume comparisons (default 1024 MiB)
//   kv-transfer-bench --rss WORKDIR MIB  one fresh download; prints its peak resident memory

#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "download/blocks.hpp"
#include "download/source.hpp"
#include "platform/files.hpp"
#include "publish/publish.hpp"
#include "servers/nginx.hpp"

namespace fs = std::filesystem;
using namespace kv;

namespace {

constexpr std::uint64_t kBlock = 1 << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kv-transfer-bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> result, const std::string& what) {
  if (!result) die(what + ": " + result.error().describe());
  return std::move(*result);
}
void must(Result<void> result, const std::string& what) {
  if (!result) die(what + ": " + result.error().describe());
}

double seconds(const std::function<void()>& work) {
  auto started = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

// Incompressible bytes, written in 4 MiB pieces so the generator's memory stays small.
void make_archive(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> piece(4 << 17);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : piece) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      word = state;
    }
    auto count = std::min<std::uint64_t>(size - written, piece.size() * 8);
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(count));
    written += count;
  }
  if (!out) die("cannot write " + path.string());
}

// A copy of `from` whose blocks 5, 15, 25, … differ: 10% of the blocks, spread out.
std::uint64_t make_update(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  std::fstream file(to, std::ios::binary | std::ios::in | std::ios::out);
  std::uint64_t size = fs::file_size(to), changed = 0;
  std::vector<char> block(kBlock);
  for (std::uint64_t index = 5; index * kBlock < size; index += 10) {
    auto length = std::min(kBlock, size - index * kBlock);
    file.seekg(static_cast<std::streamoff>(index * kBlock));
    file.read(block.data(), static_cast<std::streamsize>(length));
    for (std::uint64_t i = 0; i < length; i += 512) block[i] ^= 0x5a;
    file.seekp(static_cast<std::streamoff>(index * kBlock));
    file.write(block.data(), static_cast<std::streamsize>(length));
    changed += length;
  }
  return changed;
}

release::Release describe(const fs::path& archive) {
  return must(publish::describe_archive(archive, {.platform = "macos-arm64",
                                                  .version = 1,
                                                  .unpacked = 1,
                                                  .block_size = kBlock,
                                                  .name = archive.filename().string()}),
              "describe " + archive.string());
}

void write_metalink(const fs::path& path, const release::Release& release, const std::string& url) {
  std::ofstream out(path);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metalink "
         "xmlns=\"urn:ietf:params:xml:ns:metalink\">\n"
      << " <file name=\"" << release.archive << "\">\n  <size>" << release.size << "</size>\n"
      << "  <hash type=\"sha-256\">" << release.hash << "</hash>\n"
      << "  <pieces length=\"" << kBlock << "\" type=\"sha-256\">\n";
  for (const auto& chunk : release.chunks) out << "   <hash>" << chunk.hash.text() << "</hash>\n";
  out << "  </pieces>\n  <url>" << url << "</url>\n </file>\n</metalink>\n";
}

std::size_t lines_with(const fs::path& log, const std::string& needle) {
  std::ifstream in(log);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(needle) != std::string::npos;
  return count;
}

download::Source source_for(const test::Nginx& nginx) {
  Config config;
  config.platform = "macos-arm64";
  config.download_base = nginx.base();
  config.extra_ca_file = nginx.ca_file().string();
  return must(download::Source::configured(config), "source");
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int rss_only(const fs::path& work, std::uint64_t mib) {
  fs::create_directories(work / "serve");
  auto archive = work / "serve" / "Big.zip";
  make_archive(archive, mib << 20, 3);
  auto release = describe(archive);
  test::Nginx nginx(work / "serve");
  auto partial = work / "big.partial";
  fs::remove(partial);
  double took = seconds([&] {
    must(download::download_archive(source_for(nginx), release, partial, nullptr, {}), "download");
  });
  std::printf("%-44s %9.2f s %8.1f MiB/s   peak RSS %.1f MiB (goal <= 32)\n",
              ("fresh download of " + std::to_string(mib) + " MiB").c_str(), took,
              static_cast<double>(mib) / took, static_cast<double>(peak_rss_kib()) / 1024.0);
  fs::remove(partial);
  fs::remove(archive);
  return 0;
}

void row(const std::string& what, double ours, const std::string& peer, double theirs) {
  std::printf("%-44s %9.2f s   %-22s %9.2f s   ratio %5.2f\n", what.c_str(), ours, peer.c_str(),
              theirs, ours / theirs);
}

int compare(const fs::path& work, std::uint64_t mib) {
  const auto serve = work / "serve";
  fs::create_directories(serve);
  fs::create_directories(work / "aria");
  const auto v1 = serve / "Game.zip", v2 = serve / "Game2.zip";
  std::fprintf(stderr, "making %llu MiB archives…\n", static_cast<unsigned long long>(mib));
  make_archive(v1, mib << 20, 1);
  const std::uint64_t changed = make_update(v1, v2);
  const auto r1 = describe(v1), r2 = describe(v2);
  test::Nginx nginx(serve);
  const auto source = source_for(nginx);
  const std::string ca = "'" + nginx.ca_file().string() + "'";
  const auto partial = work / "ours.partial";

  run("curl -s --cacert " + ca + " -o /dev/null " + nginx.base() + "/Game.zip");  // warm both sides
  fs::remove(partial);
  double ours_fresh =
      seconds([&] { must(download::download_archive(source, r1, partial, nullptr, {}), "fresh"); });
  double curl = seconds([&] {
    run("curl -s --cacert " + ca + " -o '" + (work / "curl.out").string() + "' " + nginx.base() +
        "/Game.zip");
  });
  write_metalink(work / "game.meta4", r1, nginx.base() + "/Game.zip");
  fs::remove(work / "aria" / "Game.zip");
  double aria = seconds([&] {
    run("aria2c -q --ca-certificate=" + ca +
        " --allow-overwrite=true --auto-file-renaming=false "
        "--file-allocation=none --check-integrity=true -d '" +
        (work / "aria").string() + "' -M '" + (work / "game.meta4").string() + "'");
  });

  // Update: the partial file becomes v2, blocks shared with v1 copied from v1.
  auto previous_file = must(download::File::open(v1, O_RDONLY), "open v1");
  download::Previous previous{r1, previous_file};
  fs::remove(partial);
  std::uint64_t fetched = 0;
  std::size_t before = lines_with(nginx.access_log(), "Game2.zip");
  double ours_update = seconds([&] {
    must(download::download_archive(source, r2, partial, &previous,
                                    [&](std::uint64_t, std::uint64_t bytes) { fetched = bytes; }),
         "update");
  });
  std::size_t update_requests = lines_with(nginx.access_log(), "Game2.zip") - before;
  run("cd '" + work.string() + "' && zsyncmake -b " + std::to_string(kBlock) + " -u " +
      nginx.plain_base() + "/Game2.zip -o '" + (serve / "Game2.zip.zsync").string() + "' '" +
      v2.string() + "'");
  fs::remove(work / "zsync.out");
  double zsync = seconds([&] {
    run("cd '" + work.string() + "' && zsync -q -i '" + v1.string() + "' -o zsync.out " +
        nginx.plain_base() + "/Game2.zip.zsync >/dev/null");
  });

  // Resume with every block present: nothing fetched, every block read and hashed.
  before = lines_with(nginx.access_log(), "Game2.zip");
  double ours_resume = seconds(
      [&] { must(download::download_archive(source, r2, partial, nullptr, {}), "resume"); });
  std::size_t resume_requests = lines_with(nginx.access_log(), "Game2.zip") - before;
  double sha = seconds([&] { run("sha256sum '" + v2.string() + "' >/dev/null"); });

  // The download ends with a full flush to the storage device, which the peer tools
  // skip; measure that share on its own with a copy of the same size.
  fs::copy_file(v1, work / "flush.probe", fs::copy_options::overwrite_existing);
  auto probe = must(download::File::open(work / "flush.probe", O_RDONLY), "open probe");
  double flush = seconds([&] { must(platform::full_flush(probe.fd()), "flush"); });
  fs::remove(work / "flush.probe");

  std::printf(
      "\narchive %llu MiB, blocks of 1 MiB, nginx HTTPS on loopback (zsync: plain HTTP, it has no "
      "TLS)\n\n",
      static_cast<unsigned long long>(mib));
  row("fresh verified download", ours_fresh, "curl -o (unverified)", curl);
  row("fresh verified download", ours_fresh, "aria2c metalink sha-256", aria);
  row("update, 10% of blocks changed", ours_update, "zsync", zsync);
  row("resume, every block present", ours_resume, "sha256sum", sha);
  std::printf(
      "\nupdate fetched %llu bytes, changed blocks hold %llu bytes: %s; %zu range requests\n",
      static_cast<unsigned long long>(fetched), static_cast<unsigned long long>(changed),
      fetched == changed ? "equal" : "DIFFERENT", update_requests);
  std::printf("resume made %zu requests\n", resume_requests);
  std::printf(
      "the fresh download and the update include flushing the file to disk: %.2f s for %llu MiB "
      "here\n",
      flush, static_cast<unsigned long long>(mib));
  std::printf("fresh download throughput %.1f MiB/s; this process's peak RSS %.1f MiB\n",
              static_cast<double>(mib) / ours_fresh, static_cast<double>(peak_rss_kib()) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--rss") return rss_only(argv[2], std::stoull(argv[3]));
  if (argc < 2) die("usage: kv-transfer-bench WORKDIR [MIB] | --rss WORKDIR MIB");
  return compare(argv[1], argc >= 3 ? std::stoull(argv[2]) : 1024);
}
