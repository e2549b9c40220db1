#include "release/manifest.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <variant>

namespace kv::release {
namespace {

// The reader is a schema-driven SAX handler: it knows at every point which record
// field the next value belongs to, so it checks types, duplicates and arity as the
// events arrive and skips unknown members without building anything for them. This
// keeps hostile documents (deep nesting, huge unknown members) cheap and stack-safe.

enum class Kind { signed_doc, release, chunk, chunk_list };

struct Field {
  std::string_view key;
  enum Type { text, integer, release, chunks } type;
};

constexpr std::array<Field, 2> kSignedFields{
    {{"release", Field::release}, {"signature", Field::text}}};
constexpr std::array<Field, 7> kReleaseFields{{{"platform", Field::text},
                                               {"version", Field::integer},
                                               {"archive", Field::text},
                                               {"size", Field::integer},
                                               {"unpacked", Field::integer},
                                               {"hash", Field::text},
                                               {"chunks", Field::chunks}}};
constexpr std::array<Field, 2> kChunkFields{{{"size", Field::integer}, {"hash", Field::text}}};

std::span<const Field> fields_of(Kind kind) {
  switch (kind) {
    case Kind::signed_doc:
      return kSignedFields;
    case Kind::release:
      return kReleaseFields;
    case Kind::chunk:
      return kChunkFields;
    case Kind::chunk_list:
      return {};
  }
  return {};
}

std::string_view name_of(Kind kind) {
  switch (kind) {
    case Kind::signed_doc:
      return "signed document";
    case Kind::release:
      return "release";
    case Kind::chunk:
      return "chunk";
    case Kind::chunk_list:
      return "chunks";
  }
  return "record";
}

using Record = std::variant<Signed*, Release*, Chunk*, std::vector<Chunk>*>;

struct Frame {
  Kind kind;
  bool is_array = false;
  Record target;
  std::size_t position = 0;  // array form: index of the next field
  unsigned seen = 0;         // object form: bit per field already given
  int pending = -1;          // object form: field the next value belongs to; -2 skip
};

class Reader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Reader(Signed& out) : out_(out) {}

  const std::string& problem() const { return problem_; }

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t) override { return scalar("a negative number"); }
  bool number_float(number_float_t, const string_t&) override {
    return scalar("a number that is not an unsigned 64-bit integer");
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (skipping()) return skipped_value();
    return set_integer(value);
  }
  bool string(string_t& value) override {
    if (skipping()) return skipped_value();
    return set_text(std::move(value));
  }
  bool binary(binary_t&) override { return scalar("binary data"); }

  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool key(string_t& key) override {
    if (skip_depth_ > 0) return true;
    Frame& frame = frames_.back();
    auto fields = fields_of(frame.kind);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (frame.seen & (1u << i)) return problem("duplicate key \"" + key + "\"");
      frame.seen |= 1u << i;
      frame.pending = static_cast<int>(i);
      return true;
    }
    frame.pending = -2;  // unknown member: its value is skipped whole
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    return problem(error.what());
  }

 private:
  bool skipping() const {
    return skip_depth_ > 0 ||
           (!frames_.empty() && !frames_.back().is_array && frames_.back().pending == -2);
  }

  // A complete value was consumed at the current position.
  bool consumed() {
    if (frames_.empty()) return true;
    Frame& frame = frames_.back();
    if (frame.is_array)
      ++frame.position;
    else
      frame.pending = -1;
    return true;
  }

  bool skipped_value() { return skip_depth_ > 0 ? true : consumed(); }

  bool scalar(std::string_view what) {
    if (skipping()) return skipped_value();
    return problem(std::string("unexpected ") + std::string(what) + expected_here());
  }

  // The field the next value fills, or nullptr when the record has no more fields.
  const Field* current_field() const {
    if (frames_.empty()) return nullptr;
    const Frame& frame = frames_.back();
    auto fields = fields_of(frame.kind);
    std::size_t index = frame.is_array ? frame.position : static_cast<std::size_t>(frame.pending);
    return index < fields.size() ? &fields[index] : nullptr;
  }

  std::string expected_here() const {
    if (frames_.empty()) return " at the top level";
    return std::string(" in ") + std::string(name_of(frames_.back().kind));
  }

  // Checks that the next value may be of `type` and returns the field's index.
  std::optional<std::size_t> expect(Field::Type type, std::string_view what) {
    if (!frames_.empty() && frames_.back().kind == Kind::chunk_list) {
      problem(std::string("unexpected ") + std::string(what) + " in chunks");
      return std::nullopt;
    }
    const Field* field = current_field();
    if (!field) {
      problem(std::string("unexpected ") + std::string(what) + expected_here());
      return std::nullopt;
    }
    if (field->type != type) {
      problem("\"" + std::string(field->key) + "\" must not be " + std::string(what));
      return std::nullopt;
    }
    return static_cast<std::size_t>(field - fields_of(frames_.back().kind).data());
  }

  bool set_integer(std::uint64_t value) {
    auto index = expect(Field::integer, "an integer");
    if (!index) return false;
    Frame& frame = frames_.back();
    if (auto* chunk = std::get_if<Chunk*>(&frame.target)) {
      (*chunk)->size = value;
    } else if (auto* release = std::get_if<Release*>(&frame.target)) {
      std::uint64_t* slots[] = {nullptr, &(*release)->version, nullptr, &(*release)->size,
                                &(*release)->unpacked};
      *slots[*index] = value;
    }
    return consumed();
  }

  bool set_text(std::string value) {
    auto index = expect(Field::text, "a string");
    if (!index) return false;
    Frame& frame = frames_.back();
    if (auto* chunk = std::get_if<Chunk*>(&frame.target)) {
      (*chunk)->hash = Digest(value);
    } else if (auto* signed_doc = std::get_if<Signed*>(&frame.target)) {
      (*signed_doc)->signature = std::move(value);
    } else if (auto* release = std::get_if<Release*>(&frame.target)) {
      std::string* slots[] = {
          &(*release)->platform, nullptr, &(*release)->archive, nullptr, nullptr,
          &(*release)->hash};
      *slots[*index] = std::move(value);
    }
    return consumed();
  }

  bool open(bool is_array) {
    if (skipping()) {
      ++skip_depth_;
      return true;
    }
    if (frames_.empty()) return push(Kind::signed_doc, is_array, &out_);
    Frame& frame = frames_.back();
    if (frame.kind == Kind::chunk_list) {
      auto* list = std::get<std::vector<Chunk>*>(frame.target);
      list->emplace_back();
      return push(Kind::chunk, is_array, &list->back());
    }
    const Field* field = current_field();
    if (!field) return problem(std::string("too many values") + expected_here());
    auto* signed_doc = std::get_if<Signed*>(&frame.target);
    auto* release = std::get_if<Release*>(&frame.target);
    if (field->type == Field::release && signed_doc)
      return push(Kind::release, is_array, &(*signed_doc)->release);
    if (field->type == Field::chunks && release) {
      if (!is_array) return problem("\"chunks\" must be an array");
      return push(Kind::chunk_list, true, &(*release)->chunks);
    }
    return problem("\"" + std::string(field->key) + "\" must not be " +
                   (is_array ? "an array" : "an object"));
  }

  bool push(Kind kind, bool is_array, Record target) {
    frames_.push_back(Frame{kind, is_array, target});
    return true;
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      if (skip_depth_ == 0) return consumed();
      return true;
    }
    Frame frame = frames_.back();
    auto fields = fields_of(frame.kind);
    if (frame.is_array && frame.kind != Kind::chunk_list && frame.position != fields.size())
      return problem(std::string(name_of(frame.kind)) + " array must hold " +
                     std::to_string(fields.size()) + " values");
    if (!frame.is_array) {
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (!(frame.seen & (1u << i)))
          return problem("missing \"" + std::string(fields[i].key) + "\"");
    }
    frames_.pop_back();
    return consumed();
  }

  bool problem(std::string text) {
    if (problem_.empty()) problem_ = std::move(text);
    return false;
  }

  Signed& out_;
  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;
  std::string problem_;
};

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

void write_release(std::string& out, const Release& release) {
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
  out += "]}";
}

}  // namespace

Result<Signed> read_signed(std::string_view document) {
  // The parser stops silently at a NUL byte; no valid document holds one.
  if (document.find('\0') != std::string_view::npos)
    return fail(Error::plain("manifest holds a NUL byte"));
  Signed out;
  Reader reader(out);
  bool ok =
      nlohmann::json::sax_parse(document, &reader, nlohmann::json::input_format_t::json, true);
  if (!ok)
    return fail(Error::plain(reader.problem().empty() ? "malformed manifest" : reader.problem()));
  return out;
}

std::string canonical(const Release& release) {
  std::string out;
  out.reserve(160 + release.chunks.size() * 96);
  write_release(out, release);
  return out;
}

std::string canonical(const Signed& document) {
  std::string out = "{\"release\":";
  write_release(out, document.release);
  out += ",\"signature\":";
  write_text(out, document.signature);
  out += '}';
  return out;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // uppercase too: a digest text is lowercase
}

}  // namespace

Digest::Digest(std::string_view text) {
  bool digest_text = text.size() == 2 * bytes_.size();
  for (std::size_t i = 0; digest_text && i < bytes_.size(); ++i) {
    int high = hex_digit(text[2 * i]), low = hex_digit(text[2 * i + 1]);
    digest_text = high >= 0 && low >= 0;
    bytes_[i] = static_cast<unsigned char>(high << 4 | low);
  }
  if (!digest_text) {
    bytes_ = {};
    other_ = std::make_unique<std::string>(text);
  }
}

Digest Digest::of(const DigestBytes& bytes) {
  Digest digest;
  digest.bytes_ = bytes;
  return digest;
}

Digest::Digest(const Digest& other)
    : bytes_(other.bytes_),
      other_(other.other_ ? std::make_unique<std::string>(*other.other_) : nullptr) {}

Digest& Digest::operator=(const Digest& other) {
  if (this != &other) *this = Digest(other);
  return *this;
}

std::string Digest::text() const {
  if (other_) return *other_;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(2 * bytes_.size(), '0');
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    text[2 * i] = kHex[bytes_[i] >> 4];
    text[2 * i + 1] = kHex[bytes_[i] & 0xF];
  }
  return text;
}

std::size_t Digest::text_size() const {
  return other_ ? other_->size() : 2 * bytes_.size();
}

bool operator==(const Digest& a, const Digest& b) {
  if (a.other_ || b.other_) return a.other_ && b.other_ && *a.other_ == *b.other_;
  return a.bytes_ == b.bytes_;
}

}  // namespace kv::release
