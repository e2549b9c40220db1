#include "seal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/json_nesting.hpp"
#include "platform/files.hpp"
#include "release/verify.hpp"

namespace kv::seal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kTypeNames[] = {"file", "folder", "link"};
constexpr std::size_t kMaxSeal = 64 << 20;

Result<std::string> file_digest(const fs::path& path) {
  KV_TRY(platform::Descriptor file, platform::open_regular(path, platform::FinalLink::refused));
  release::Hasher hasher;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    KV_TRY(std::size_t got, file.read_all(buffer, "read " + path.string()));
    if (got == 0) break;
    hasher.update(std::string_view(buffer.data(), got));
  }
  return hasher.finish();
}

Result<SealEntry> describe_one(const fs::path& path, std::string relative) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail(Error::last_system("stat " + path.string()));
  SealEntry entry{.path = std::move(relative),
                  .mode = static_cast<std::uint32_t>(info.st_mode & 07777)};
  if (S_ISREG(info.st_mode)) {
    KV_TRY(entry.content, file_digest(path));
  } else if (S_ISDIR(info.st_mode)) {
    entry.type = SealEntry::Type::folder;
  } else if (S_ISLNK(info.st_mode)) {
    entry.type = SealEntry::Type::link;
    entry.mode = 0;  // a link's own bits mean nothing
    std::error_code error;
    entry.content = fs::read_symlink(path, error).string();
    if (error) return fail(Error::system(error.value(), "read link " + path.string()));
  } else {
    return fail(Error::plain(path.string() + " is neither a file, a folder nor a link"));
  }
  return entry;
}

// Relative, made of plain parts: nothing a seal names can lie outside the bundle.
bool enclosed(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool mode_acceptable(std::uint32_t sealed, std::uint32_t actual) {
  return (actual & ~sealed) == 0 && (actual & 07700) == (sealed & 07700);
}

std::string difference(const SealEntry& sealed, const SealEntry& actual) {
  if (sealed.type != actual.type) return actual.path + " changed its type";
  if (sealed.content != actual.content) return actual.path + " changed";
  return actual.path + " changed its permissions";
}

Result<void> check_bundle_folder(const fs::path& bundle) {
  struct stat info {};
  if (::lstat(bundle.c_str(), &info) != 0)
    return fail(Error::last_system("stat " + bundle.string()));
  if (!S_ISDIR(info.st_mode))
    return fail(Error::plain(bundle.string() + " is not a bundle folder"));
  return {};
}

}  // namespace

Result<std::vector<SealEntry>> describe(const fs::path& bundle) {
  KV_CHECK(check_bundle_folder(bundle));
  std::vector<SealEntry> entries;
  std::error_code error;
  for (fs::recursive_directory_iterator it(bundle, error), end; !error && it != end;
       it.increment(error)) {
    std::string relative = it->path().lexically_relative(bundle).generic_string();
    if (relative == kSealPath) continue;
    KV_TRY(SealEntry entry, describe_one(it->path(), std::move(relative)));
    entries.push_back(std::move(entry));
  }
  if (error) return fail(Error::system(error.value(), "list " + bundle.string()));
  std::ranges::sort(entries, {}, &SealEntry::path);
  return entries;
}

std::string document(const std::vector<SealEntry>& entries) {
  json list = json::array();
  for (const auto& entry : entries) {
    json item = {{"path", entry.path}, {"type", kTypeNames[static_cast<int>(entry.type)]}};
    if (entry.type != SealEntry::Type::link) item["mode"] = entry.mode;
    if (entry.type == SealEntry::Type::file) item["hash"] = entry.content;
    if (entry.type == SealEntry::Type::link) item["target"] = entry.content;
    list.push_back(std::move(item));
  }
  return json{{"entries", std::move(list)}}.dump(1) + "\n";
}

Result<std::vector<SealEntry>> read_document(std::string_view text) {
  json parsed = parse_json(text);
  auto damaged = [] { return fail(Error::plain("the seal is damaged")); };
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("entries") ||
      !parsed["entries"].is_array())
    return damaged();
  std::vector<SealEntry> entries;
  for (const json& item : parsed["entries"]) {
    if (!item.is_object() || !item.contains("path") || !item["path"].is_string() ||
        !item.contains("type") || !item["type"].is_string())
      return damaged();
    SealEntry entry{.path = item["path"].get<std::string>()};
    if (!enclosed(entry.path))
      return fail(Error::plain("the seal names a path outside the bundle: " + entry.path));
    auto type = std::ranges::find(kTypeNames, item["type"].get<std::string>());
    if (type == std::end(kTypeNames)) return damaged();
    entry.type = static_cast<SealEntry::Type>(type - std::begin(kTypeNames));
    const char* content_key = entry.type == SealEntry::Type::file   ? "hash"
                              : entry.type == SealEntry::Type::link ? "target"
                                                                    : nullptr;
    if (content_key) {
      if (!item.contains(content_key) || !item[content_key].is_string()) return damaged();
      entry.content = item[content_key].get<std::string>();
    }
    if (entry.type != SealEntry::Type::link) {
      if (!item.contains("mode") || !item["mode"].is_number_unsigned() ||
          item["mode"].get<std::uint64_t>() > 07777)
        return damaged();
      entry.mode = item["mode"].get<std::uint32_t>();
    }
    entries.push_back(std::move(entry));
  }
  std::ranges::sort(entries, {}, &SealEntry::path);
  if (std::ranges::adjacent_find(entries, {}, &SealEntry::path) != entries.end()) return damaged();
  return entries;
}

Result<void> write(const fs::path& bundle) {
  KV_CHECK(check_bundle_folder(bundle));
  fs::path seal = bundle / kSealPath;
  std::error_code error;
  fs::create_directories(seal.parent_path(), error);
  if (error) return fail(Error::system(error.value(), "create " + seal.parent_path().string()));
  KV_TRY(auto entries, describe(bundle));  // after creating the folder, which is sealed too
  std::ofstream out(seal, std::ios::binary | std::ios::trunc);
  out << document(entries);
  out.close();
  if (!out) return fail(Error::plain("cannot write " + seal.string()));
  return {};
}

Result<void> check(const fs::path& bundle) {
  fs::path seal = bundle / kSealPath;
  struct stat info {};
  if (::lstat(seal.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return fail(Error::plain(bundle.string() + " is not sealed"));
  auto text = platform::read_file(seal, kMaxSeal, platform::FinalLink::refused);
  if (!text && text.error().is_over_limit()) return fail(Error::plain("the seal is damaged"));
  if (!text) return fail(std::move(text).error().with("cannot read " + seal.string()));
  KV_TRY(auto sealed, read_document(*text));
  KV_TRY(auto actual, describe(bundle));
  auto s = sealed.begin();
  auto a = actual.begin();
  for (; s != sealed.end() && a != actual.end(); ++s, ++a) {
    if (s->path != a->path) break;
    if (s->type != a->type || s->content != a->content || !mode_acceptable(s->mode, a->mode))
      return fail(Error::plain(difference(*s, *a)));
  }
  if (s != sealed.end() && (a == actual.end() || s->path < a->path))
    return fail(Error::plain(s->path + " is missing"));
  if (a != actual.end()) return fail(Error::plain(a->path + " was added"));
  return {};
}

}  // namespace kv::seal
