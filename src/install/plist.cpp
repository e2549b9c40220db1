#include "install/plist.hpp"

#include <iconv.h>

#include <cerrno>

#include "platform/files.hpp"

namespace kv::install {
namespace {

// An Info.plist is a few kilobytes; anything near this is not one.
constexpr std::uintmax_t kMaxPlist = 16 * 1024 * 1024;

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// The UTF-16 byte order the document starts with (a byte-order mark, or the "<" of
// the XML declaration with its zero byte), or nothing when it is not UTF-16.
const char* utf16_order(std::string_view bytes) {
  if (bytes.starts_with("\xFE\xFF") || bytes.starts_with(std::string_view("\0<", 2)))
    return "UTF-16BE";
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with(std::string_view("<\0", 2)))
    return "UTF-16LE";
  return nullptr;
}

Result<std::string> utf16_to_utf8(std::string_view bytes, const char* order) {
  if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE")) bytes.remove_prefix(2);
  iconv_t convert = ::iconv_open("UTF-8", order);
  if (convert == reinterpret_cast<iconv_t>(-1))
    return fail(Error::last_system("convert a property list from UTF-16"));
  std::string out(bytes.size() * 2 + 4, '\0');  // every UTF-16 unit makes at most 3 bytes
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* to = out.data();
  std::size_t out_left = out.size();
  std::size_t done = ::iconv(convert, &in, &in_left, &to, &out_left);
  ::iconv_close(convert);
  if (done == static_cast<std::size_t>(-1) || in_left != 0)
    return fail(Error::plain("malformed UTF-16 in property list"));
  out.resize(out.size() - out_left);
  return out;
}

// libplist reads XML only in UTF-8 without a byte-order mark; macOS reads a mark and
// UTF-16 as well, so those are turned into that form first. The XML declaration may
// go on naming UTF-16: libplist's reader does not look at it.
Result<std::string> plain_utf8(std::string_view bytes) {
  if (bytes.starts_with(kUtf8Mark)) return std::string(bytes.substr(kUtf8Mark.size()));
  if (const char* order = utf16_order(bytes)) return utf16_to_utf8(bytes, order);
  return std::string(bytes);
}

}  // namespace

Result<Plist> parse_plist(std::string_view bytes) {
  if (bytes.size() > kMaxPlist) return fail(Error::plain("property list too large"));
  KV_TRY(std::string document, plain_utf8(bytes));
  plist_t root = nullptr;
  plist_from_memory(document.data(), static_cast<std::uint32_t>(document.size()), &root);
  if (!root) return fail(Error::plain("malformed property list"));
  return Plist(root);
}

Result<Plist> read_plist(const std::filesystem::path& path) {
  // A bundle may link its property list to another file of the build; it must lead to
  // a regular one.
  auto bytes = platform::read_file(path, kMaxPlist, platform::FinalLink::followed);
  if (!bytes && bytes.error().is_over_limit())
    return fail(Error::plain("property list too large: " + path.string()));
  if (!bytes) return fail(std::move(bytes).error());
  return about(parse_plist(*bytes), path.string());
}

std::optional<std::string> string_value(plist_t dictionary, const char* key) {
  if (!dictionary || plist_get_node_type(dictionary) != PLIST_DICT) return std::nullopt;
  plist_t value = plist_dict_get_item(dictionary, key);
  if (!value || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(value, &length);
  if (!text) return std::nullopt;
  return std::string(text, length);
}

}  // namespace kv::install
