#include "release/reader.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

namespace kv::release {
namespace {

// The reader is a schema-driven SAX handler: it knows at every point which record
// field the next value belongs to, so it checks types, duplicates and arity as the
// events arrive and skips unknown members without building anything for them. This
// keeps hostile documents (deep nesting, huge unknown members) cheap and stack-safe.

// Where a field's value goes: the member of the record being filled. The member's
// type is the type the field's value must have (a text, an unsigned integer, a nested
// release, the chunk list).
template <class Record>
using Member =
    std::variant<std::string Record::*, std::uint64_t Record::*, Release Record::*,
                 std::vector<Chunk> Record::*, Digest Record::*, std::optional<Notes> Record::*>;

template <class Record>
struct Field {
  std::string_view key;
  Member<Record> member;
  bool optional = false;  // optional fields come last, so an array may stop before them
};

// In declaration order, which is also the order of the array form.
constexpr Field<Signed> kSignedFields[] = {{"release", &Signed::release},
                                           {"signature", &Signed::signature},
                                           {"attestation", &Signed::attestation, true}};
constexpr Field<Release> kReleaseFields[] = {
    {"platform", &Release::platform}, {"version", &Release::version},
    {"archive", &Release::archive},   {"size", &Release::size},
    {"unpacked", &Release::unpacked}, {"hash", &Release::hash},
    {"chunks", &Release::chunks},     {"notes", &Release::notes, true}};
constexpr Field<Chunk> kChunkFields[] = {{"size", &Chunk::size}, {"hash", &Chunk::hash}};
constexpr Field<Notes> kNotesFields[] = {{"en", &Notes::en}, {"ru", &Notes::ru}};

std::span<const Field<Signed>> fields_of(const Signed*) {
  return kSignedFields;
}
std::span<const Field<Release>> fields_of(const Release*) {
  return kReleaseFields;
}
std::span<const Field<Chunk>> fields_of(const Chunk*) {
  return kChunkFields;
}
std::span<const Field<Notes>> fields_of(const Notes*) {
  return kNotesFields;
}

template <class Record>
std::size_t required_count(const Record* record) {
  return std::ranges::count_if(fields_of(record),
                               [](const auto& field) { return !field.optional; });
}

std::string_view name_of(const Signed*) {
  return "signed document";
}
std::string_view name_of(const Release*) {
  return "release";
}
std::string_view name_of(const Chunk*) {
  return "chunk";
}
std::string_view name_of(const Notes*) {
  return "notes";
}
std::string_view name_of(const std::vector<Chunk>*) {
  return "chunks";
}

// What a frame fills: a record with fields, or the chunk list, whose values are chunks.
using Target = std::variant<Signed*, Release*, Chunk*, Notes*, std::vector<Chunk>*>;

struct Frame {
  Target target;
  bool is_array = false;
  std::size_t position = 0;            // array form: index of the next field
  unsigned seen = 0;                   // object form: bit per field already given
  std::optional<std::size_t> pending;  // object form: field the next value belongs to
  bool skip_pending = false;           // object form: the next value is an unknown member's
  std::set<std::string> unknown_keys;  // object form: a record's key may not repeat, known or not
};

template <class Record>
constexpr bool kHasFields = !std::is_same_v<Record, std::vector<Chunk>>;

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
    return assign(std::uint64_t{value}, "an integer");
  }
  bool string(string_t& value) override {
    if (skipping()) return skipped_value();
    return assign(std::move(value), "a string");
  }
  bool binary(binary_t&) override { return scalar("binary data"); }

  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool key(string_t& key) override {
    // A skipped value is not judged at all, whatever it holds.
    if (skip_depth_ > 0) return true;
    Frame& frame = frames_.back();
    frame.skip_pending = false;
    return std::visit(
        [&](auto* record) {
          using Record = std::remove_pointer_t<decltype(record)>;
          if constexpr (kHasFields<Record>) {
            auto fields = fields_of(record);
            for (std::size_t i = 0; i < fields.size(); ++i) {
              if (fields[i].key != key) continue;
              if (frame.seen & (1u << i)) return problem("duplicate key \"" + key + "\"");
              frame.seen |= 1u << i;
              frame.pending = i;
              return true;
            }
          }
          if (!frame.unknown_keys.insert(key).second)
            return problem("duplicate key \"" + key + "\"");
          frame.skip_pending = true;  // unknown member: its value is skipped whole
          return true;
        },
        frame.target);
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
           (!frames_.empty() && !frames_.back().is_array && frames_.back().skip_pending);
  }

  // A complete value was consumed at the current position.
  bool consumed() {
    if (frames_.empty()) return true;
    Frame& frame = frames_.back();
    if (frame.is_array)
      ++frame.position;
    else
      frame.pending.reset();
    frame.skip_pending = false;
    return true;
  }

  bool skipped_value() { return skip_depth_ > 0 ? true : consumed(); }

  bool scalar(std::string_view what) {
    if (skipping()) return skipped_value();
    return problem(std::string("unexpected ") + std::string(what) + expected_here());
  }

  // The field the next value of `record` fills, or nullptr when it has no more fields.
  template <class Record>
  const Field<Record>* current_field(const Frame& frame, const Record* record) const {
    auto fields = fields_of(record);
    std::optional<std::size_t> index = frame.is_array ? frame.position : frame.pending;
    return index && *index < fields.size() ? &fields[*index] : nullptr;
  }

  std::string expected_here() const {
    if (frames_.empty()) return " at the top level";
    return std::string(" in ") +
           std::string(
               std::visit([](auto* record) { return name_of(record); }, frames_.back().target));
  }

  // Stores a scalar in the member the current field names, when its type is `Value`.
  template <class Value>
  bool assign(Value value, std::string_view what) {
    if (frames_.empty()) return problem("unexpected " + std::string(what) + expected_here());
    return std::visit(
        [&](auto* record) {
          using Record = std::remove_pointer_t<decltype(record)>;
          if constexpr (!kHasFields<Record>) {
            return problem("unexpected " + std::string(what) + " in chunks");
          } else {
            const Field<Record>* field = current_field(frames_.back(), record);
            if (!field) return problem("unexpected " + std::string(what) + expected_here());
            if constexpr (std::is_same_v<Value, std::string>) {
              if (auto* digest = std::get_if<Digest Record::*>(&field->member)) {
                record->** digest = Digest(value);
                return consumed();
              }
            }
            auto* member = std::get_if<Value Record::*>(&field->member);
            if (!member)
              return problem("\"" + std::string(field->key) + "\" must not be " +
                             std::string(what));
            record->** member = std::move(value);
            return consumed();
          }
        },
        frames_.back().target);
  }

  bool open(bool is_array) {
    if (skipping()) {
      ++skip_depth_;
      return true;
    }
    if (frames_.empty()) return push(&out_, is_array);
    return std::visit(
        [&](auto* record) {
          using Record = std::remove_pointer_t<decltype(record)>;
          if constexpr (!kHasFields<Record>) {
            record->emplace_back();
            return push(&record->back(), is_array);
          } else {
            const Field<Record>* field = current_field(frames_.back(), record);
            if (!field) return problem(std::string("too many values") + expected_here());
            if (auto* release = std::get_if<Release Record::*>(&field->member))
              return push(&(record->**release), is_array);
            if (auto* chunks = std::get_if<std::vector<Chunk> Record::*>(&field->member)) {
              if (!is_array) return problem("\"chunks\" must be an array");
              return push(&(record->**chunks), true);
            }
            if (auto* notes = std::get_if<std::optional<Notes> Record::*>(&field->member))
              return push(&(record->**notes).emplace(), is_array);
            return problem("\"" + std::string(field->key) + "\" must not be " +
                           (is_array ? "an array" : "an object"));
          }
        },
        frames_.back().target);
  }

  bool push(Target target, bool is_array) {
    frames_.push_back(Frame{.target = target, .is_array = is_array});
    return true;
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      if (skip_depth_ == 0) return consumed();
      return true;
    }
    const Frame& frame = frames_.back();
    bool complete = std::visit(
        [&](auto* record) {
          using Record = std::remove_pointer_t<decltype(record)>;
          if constexpr (kHasFields<Record>) {
            auto fields = fields_of(record);
            if (frame.is_array && frame.position < required_count(record))
              return problem(std::string(name_of(record)) + " array must hold " +
                             std::to_string(required_count(record)) + " values");
            if (!frame.is_array) {
              for (std::size_t i = 0; i < fields.size(); ++i)
                if (!fields[i].optional && !(frame.seen & (1u << i)))
                  return problem("missing \"" + std::string(fields[i].key) + "\"");
            }
          }
          return true;
        },
        frame.target);
    if (!complete) return false;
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

}  // namespace

Result<Signed> read_signed(std::string_view document) {
  // The parser stops silently at a NUL byte; no valid document holds one.
  if (document.find('\0') != std::string_view::npos)
    return fail(Error::plain("manifest holds a NUL byte"));
  // The parser skips a leading byte-order mark, which is no JSON whitespace.
  if (document.starts_with("\xEF\xBB\xBF"))
    return fail(Error::plain("manifest begins with a byte-order mark"));
  Signed out;
  Reader reader(out);
  bool ok =
      nlohmann::json::sax_parse(document, &reader, nlohmann::json::input_format_t::json, true);
  if (!ok)
    return fail(Error::plain(reader.problem().empty() ? "malformed manifest" : reader.problem()));
  return out;
}

}  // namespace kv::release
