#include "release/canonical.hpp"

#include <string>

namespace kv::release {
namespace {

void write_text(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void write_member(std::string& out, std::string_view key, bool first) {
  if (!first) out += ',';
  write_text(out, key);
  out += ':';
}

void write_release(std::string& out, const Release& release, bool with_notes) {
  out += '{';
  write_member(out, "platform", true);
  write_text(out, release.platform);
  write_member(out, "version", false);
  out += std::to_string(release.version);
  write_member(out, "archive", false);
  write_text(out, release.archive);
  write_member(out, "size", false);
  out += std::to_string(release.size);
  write_member(out, "unpacked", false);
  out += std::to_string(release.unpacked);
  write_member(out, "hash", false);
  write_text(out, release.hash);
  write_member(out, "chunks", false);
  out += '[';
  for (std::size_t i = 0; i < release.chunks.size(); ++i) {
    if (i) out += ',';
    out += '{';
    write_member(out, "size", true);
    out += std::to_string(release.chunks[i].size);
    write_member(out, "hash", false);
    write_text(out, release.chunks[i].hash.text());
    out += '}';
  }
  out += ']';
  if (with_notes && release.notes) {
    write_member(out, "notes", false);
    out += '{';
    write_member(out, "en", true);
    write_text(out, release.notes->en);
    write_member(out, "ru", false);
    write_text(out, release.notes->ru);
    out += '}';
  }
  out += '}';
}

}  // namespace

std::string canonical(const Release& release) {
  std::string out;
  out.reserve(160 + release.chunks.size() * 96);
  write_release(out, release, false);
  return out;
}

std::string attested(const Release& release) {
  std::string out;
  write_release(out, release, true);
  return out;
}

std::string canonical(const Signed& document) {
  std::string out = "{\"release\":";
  write_release(out, document.release, true);
  out += ",\"signature\":";
  write_text(out, document.signature);
  if (document.release.notes) {
    out += ",\"attestation\":";
    write_text(out, document.attestation);
  }
  out += '}';
  return out;
}

bool same_signed_release(const Signed& one, const Signed& other) {
  return one.signature == other.signature && canonical(one.release) == canonical(other.release);
}

}  // namespace kv::release
