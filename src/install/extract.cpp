#include "install/extract.hpp"

#include "base/messages.hpp"
#include "install/links.hpp"
#include "install/names.hpp"

namespace kv::install {

bool safe_entry_name(std::string_view name) {
  if (name.starts_with('/')) return false;
  if (name.find_first_of("\\:") != std::string_view::npos) return false;
  if (name == "." || name.starts_with("./")) return false;
  for (std::size_t start = 0; start <= name.size();) {
    auto slash = name.find('/', start);
    auto end = slash == std::string_view::npos ? name.size() : slash;
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Result<void> check_archive(zip::Archive& archive, std::uint64_t expected) {
  auto total = zip::announced_size(archive.entries());
  if (!total || *total != expected) return fail(Error(msg::incorrect_zip_size));
  KV_CHECK(archive.check_disjoint());
  for (std::size_t index = 0; index < archive.entries().size(); ++index) {
    KV_TRY(auto disguise, archive.disguise(index));
    const auto& entry = archive.entries()[index];
    if (disguise)
      return fail(
          Error::plain("ZIP entry " + entry.name + ": " + *disguise).with(msg::invalid_zip_path));
    if (!safe_entry_name(entry.name))
      return fail(Error::plain("ZIP entry " + entry.name).with(Notice(msg::invalid_zip_path)));
  }
  KV_CHECK(check_names(archive.entries()));
  return check_links(archive);
}

Result<UnpackTally> extract_archive(const std::filesystem::path& archive,
                                    const std::filesystem::path& destination,
                                    std::uint64_t expected, const UnpackOptions& options) {
  KV_TRY(auto zip, zip::Archive::open_file(archive));
  return extract_archive(zip, destination, expected, options);
}

Result<UnpackTally> extract_archive(zip::Archive& archive, const std::filesystem::path& destination,
                                    std::uint64_t expected, const UnpackOptions& options) {
  KV_CHECK(check_archive(archive, expected));
  return unpack(archive, destination, options);
}

}  // namespace kv::install
