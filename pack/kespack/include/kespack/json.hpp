#pragma once
// Strict JSON records. A record type is made readable and writable by describing its fields:
//
//   template <> struct kespack::json::Describe<Formats> {
//     static constexpr std::string_view name = "Formats";
//     static constexpr auto fields = std::tuple{kespack::json::field("pack", &Formats::pack),
//                                               kespack::json::field("kest", &Formats::kest)};
//   };
//
// Reading accepts a record as a JSON object (every field required except std::optional ones,
// unknown keys skipped, a repeated field refused) or as a JSON array of its field values in
// declaration order. Field types: std::uint8_t/16/32/64 (JSON integers within the width only),
// bool, std::string, std::filesystem::path (a JSON string), std::optional<T> (absent or null is
// none), std::vector<T>, std::map<std::string, T> and nested described records.
//
// A text that is refused gives one message, ending with " at line L column C":
//   "invalid type: F, expected E"    a value of the wrong kind. F is what was found: null,
//                                    boolean `true`, integer `-1`, floating point `2.5`,
//                                    string "..." (in the quoted form of text::quote), sequence
//                                    or map. Floating point shows the shortest digits that give
//                                    the value back, without exponent, ".0" when it has no point
//                                    ("-0" is the floating point `-0.0`). E is what the type
//                                    takes: u8, u16, u32, u64, a boolean, a string, path string,
//                                    a sequence, a map, or struct R for a record named R.
//   "invalid value: integer `N`, expected uW"            an integer outside the field's width.
//   "invalid value: string "...", expected a path without NUL characters"
//                                    a path that holds a NUL.
//   "missing field `f`"              a required field absent when the object closes.
//   "duplicate field `f`"            a field given twice.
//   "invalid length N, expected struct R with K elements" the array form with too few values.
//   "trailing characters"            the array form with too many values, or anything but
//                                    white space after the value.
//   "recursion limit exceeded"       arrays and objects nested more than 128 deep.
//   "expected value"                 a text that starts with a UTF-8 byte-order mark.
//   anything else                    a syntax error, in the JSON parser's own words.
// L counts lines from 1 and C bytes from 1 within the line. C is the column of the last
// character of what is at fault (a scalar, a repeated key, the closing bracket of a record
// that lacks a field), of the character before an opening bracket that was not wanted, of the
// first extra character for "trailing characters", and of the last character read for a
// syntax error.
//
// Writing emits the members in field order, maps in ascending key order, none as null; the
// pretty form indents by two spaces and has no trailing newline. Strings are written as given,
// escaping only the quote, the backslash and control characters (\b \f \n \r \t, the others as
// \u00xx); a caller whose text may hold invalid UTF-8 passes it through text::utf8_lossy first.

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kest_platform/bytes.hpp"
#include "kest_platform/fatal.hpp"

namespace kespack::json {

// ---------------------------------------------------------------------------------------------
// Describing records

template <class T>
struct Describe;  // specialise with `name` and `fields`

template <class C, class M>
struct Field {
  using record_type = C;
  using member_type = M;
  std::string_view name;
  M C::*member;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return Field<C, M>{name, member};
}

template <class T>
concept Described = requires {
  { Describe<T>::name } -> std::convertible_to<std::string_view>;
  Describe<T>::fields;
};

// ---------------------------------------------------------------------------------------------
// Errors

class ReadError {
 public:
  // `text` is the message without its position; the position is appended.
  ReadError(std::string text, std::size_t line, std::size_t column);

  // The full message, e.g. "missing field `binaries` at line 1 column 250".
  const std::string& message() const noexcept { return message_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

 private:
  std::string message_;
  std::size_t line_;
  std::size_t column_;
};

// The reader's words for the array form of a record with the wrong number of values:
// "invalid length N, expected struct R with K elements".
std::string invalid_length_message(std::size_t found, std::string_view record, std::size_t fields);

class WriteError {
 public:
  explicit WriteError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// ---------------------------------------------------------------------------------------------
// Reader machinery: every readable type has a table of handlers (ValueOps); containers being
// filled sit on a stack of frames inside the Context that drives the SAX parse.

namespace detail {

class Context;
class Parser;
struct Frame;

struct ValueOps {
  std::string_view expected;  // what the type expects, e.g. "u8"; a record's name for records
  bool record = false;        // the expectation reads "struct <expected>"
  bool skip = false;          // accepts and discards any value (unknown members)
  bool (*on_bool)(Context&, void*, bool) = nullptr;
  bool (*on_unsigned)(Context&, void*, std::uint64_t) = nullptr;
  bool (*on_signed)(Context&, void*, std::int64_t) = nullptr;  // always negative
  bool (*on_string)(Context&, void*, std::string&) = nullptr;
  bool (*on_object)(Context&, void*) = nullptr;  // pushes the frame that takes the members
  bool (*on_array)(Context&, void*) = nullptr;   // pushes the frame that takes the elements
  // std::optional: null resets it, any other value emplaces and goes to the inner type.
  const ValueOps* optional_inner = nullptr;
  void (*optional_reset)(void*) = nullptr;
  void* (*optional_emplace)(void*) = nullptr;
};

struct FrameOps {
  bool (*key)(Context&, Frame&, std::string& key);  // object frames: choose the member's slot
  bool (*element)(Context&, Frame&);                // array frames: choose the element's slot
  bool (*end)(Context&, Frame&);
};

struct Frame {
  const FrameOps* ops;
  void* target;
  std::uint64_t seen;  // records: one bit per field already read
  std::size_t count;   // arrays: elements started so far
  bool array;
};

struct Slot {
  void* target = nullptr;
  const ValueOps* ops = nullptr;
};

class Context {
 public:
  void push_frame(const FrameOps& ops, void* target, bool array) {
    frames_.push_back(Frame{&ops, target, 0, 0, array});
  }
  // The slot that receives the next value.
  void expect(void* target, const ValueOps& ops) { pending_ = Slot{target, &ops}; }
  void expect_skip();

  bool fail_duplicate_field(std::string_view field);
  bool fail_missing_field(std::string_view field);
  bool fail_invalid_length(std::size_t found, std::string_view record, std::size_t fields);
  bool fail_trailing_characters();
  bool fail_unsigned_out_of_range(std::uint64_t value, std::string_view expected);
  bool fail_signed_out_of_range(std::int64_t value, std::string_view expected);
  bool fail_invalid_string(std::string_view value, std::string_view expected);

 private:
  friend class Parser;
  std::vector<Frame> frames_;
  Slot pending_;
  Parser* parser_ = nullptr;
};

// Parses `text` into `target`, described by `ops`. `reset` gives the target its initial value
// again (a document whose skipped members hold numbers beyond a double's range is read anew).
// Never throws.
std::optional<ReadError> parse(std::string_view text, void* target, const ValueOps& ops,
                               void (*reset)(void*)) noexcept;

template <class T>
struct Reader;

template <class T>
inline constexpr const ValueOps& value_ops = Reader<T>::ops;

template <class T>
concept UnsignedWidth = std::same_as<T, std::uint8_t> || std::same_as<T, std::uint16_t> ||
    std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t>;

template <UnsignedWidth T>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(T) == 1)
    return "u8";
  else if constexpr (sizeof(T) == 2)
    return "u16";
  else if constexpr (sizeof(T) == 4)
    return "u32";
  else
    return "u64";
}

template <UnsignedWidth T>
struct Reader<T> {
  static bool on_unsigned(Context& ctx, void* target, std::uint64_t v) {
    if (v > std::uint64_t{std::numeric_limits<T>::max()}) {
      return ctx.fail_unsigned_out_of_range(v, unsigned_name<T>());
    }
    *static_cast<T*>(target) = static_cast<T>(v);
    return true;
  }
  static bool on_signed(Context& ctx, void*, std::int64_t v) {
    return ctx.fail_signed_out_of_range(v, unsigned_name<T>());
  }
  static constexpr ValueOps ops{
      .expected = unsigned_name<T>(), .on_unsigned = &on_unsigned, .on_signed = &on_signed};
};

template <>
struct Reader<bool> {
  static bool on_bool(Context&, void* target, bool v) {
    *static_cast<bool*>(target) = v;
    return true;
  }
  static constexpr ValueOps ops{.expected = "a boolean", .on_bool = &on_bool};
};

template <>
struct Reader<std::string> {
  static bool on_string(Context&, void* target, std::string& v) {
    *static_cast<std::string*>(target) = std::move(v);
    return true;
  }
  static constexpr ValueOps ops{.expected = "a string", .on_string = &on_string};
};

template <>
struct Reader<std::filesystem::path> {
  static bool on_string(Context& ctx, void* target, std::string& v) {
    // The system ends a path at a NUL: such a path would name another file.
    if (v.find('\0') != std::string::npos) {
      return ctx.fail_invalid_string(v, "a path without NUL characters");
    }
    *static_cast<std::filesystem::path*>(target) = std::filesystem::path(std::u8string(
        reinterpret_cast<const char8_t*>(v.data()), v.size()));  // NOLINT: UTF-8 text as path
    return true;
  }
  static constexpr ValueOps ops{.expected = "path string", .on_string = &on_string};
};

template <class T>
struct Reader<std::optional<T>> {
  static void reset(void* target) { static_cast<std::optional<T>*>(target)->reset(); }
  static void* emplace(void* target) { return &static_cast<std::optional<T>*>(target)->emplace(); }
  static constexpr ValueOps ops{.expected = value_ops<T>.expected,
                                .record = value_ops<T>.record,
                                .optional_inner = &value_ops<T>,
                                .optional_reset = &reset,
                                .optional_emplace = &emplace};
};

template <class T>
struct Reader<std::vector<T>> {
  static bool element(Context& ctx, Frame& frame) {
    auto& list = *static_cast<std::vector<T>*>(frame.target);
    ctx.expect(&list.emplace_back(), value_ops<T>);
    return true;
  }
  static bool end(Context&, Frame&) { return true; }
  static constexpr FrameOps frame{.key = nullptr, .element = &element, .end = &end};
  static bool on_array(Context& ctx, void* target) {
    ctx.push_frame(frame, target, true);
    return true;
  }
  static constexpr ValueOps ops{.expected = "a sequence", .on_array = &on_array};
};

template <class T>
struct Reader<std::map<std::string, T>> {
  static bool key(Context& ctx, Frame& frame, std::string& k) {
    auto& map = *static_cast<std::map<std::string, T>*>(frame.target);
    auto& value = map.try_emplace(std::move(k)).first->second;
    value = T{};  // a repeated key is read afresh and replaces the earlier value
    ctx.expect(&value, value_ops<T>);
    return true;
  }
  static bool end(Context&, Frame&) { return true; }
  static constexpr FrameOps frame{.key = &key, .element = nullptr, .end = &end};
  static bool on_object(Context& ctx, void* target) {
    ctx.push_frame(frame, target, false);
    return true;
  }
  static constexpr ValueOps ops{.expected = "a map", .on_object = &on_object};
};

template <class T>
using FieldsOf = std::remove_cvref_t<decltype(Describe<T>::fields)>;

template <Described T>
struct Reader<T> {
  static constexpr std::size_t count = std::tuple_size_v<FieldsOf<T>>;
  static_assert(count <= 64, "a record may have at most 64 fields");

  struct FieldSlot {
    std::string_view name;
    void* (*member)(void*);
    const ValueOps* ops;
  };

  template <std::size_t I>
  static void* member(void* record) {
    return &(static_cast<T*>(record)->*(std::get<I>(Describe<T>::fields).member));
  }

  template <std::size_t... I>
  static constexpr std::array<FieldSlot, count> make_slots(std::index_sequence<I...>) {
    return {FieldSlot{std::get<I>(Describe<T>::fields).name, &member<I>,
                      &value_ops<typename std::tuple_element_t<I, FieldsOf<T>>::member_type>}...};
  }

  static constexpr std::array<FieldSlot, count> slots =
      make_slots(std::make_index_sequence<count>{});

  static bool key(Context& ctx, Frame& frame, std::string& k) {
    for (std::size_t i = 0; i < count; ++i) {
      if (slots[i].name == k) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        if ((frame.seen & bit) != 0) return ctx.fail_duplicate_field(slots[i].name);
        frame.seen |= bit;
        ctx.expect(slots[i].member(frame.target), *slots[i].ops);
        return true;
      }
    }
    ctx.expect_skip();
    return true;
  }

  static bool element(Context& ctx, Frame& frame) {
    if (frame.count >= count) return ctx.fail_trailing_characters();
    const auto& slot = slots[frame.count];
    ++frame.count;
    ctx.expect(slot.member(frame.target), *slot.ops);
    return true;
  }

  static bool end(Context& ctx, Frame& frame) {
    if (frame.array) {
      if (frame.count < count)
        return ctx.fail_invalid_length(frame.count, Describe<T>::name, count);
      return true;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if ((frame.seen & (std::uint64_t{1} << i)) != 0) continue;
      if (slots[i].ops->optional_inner == nullptr) return ctx.fail_missing_field(slots[i].name);
      slots[i].ops->optional_reset(slots[i].member(frame.target));
    }
    return true;
  }

  static constexpr FrameOps frame{.key = &key, .element = &element, .end = &end};

  static bool on_object(Context& ctx, void* target) {
    ctx.push_frame(frame, target, false);
    return true;
  }
  static bool on_array(Context& ctx, void* target) {
    ctx.push_frame(frame, target, true);
    return true;
  }
  static constexpr ValueOps ops{.expected = Describe<T>::name,
                                .record = true,
                                .on_object = &on_object,
                                .on_array = &on_array};
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Reading

// Reads one record (or any supported type) from the whole text.
template <class T>
std::expected<T, ReadError> read(std::string_view text) {
  T value{};
  if (auto error = detail::parse(text, &value, detail::value_ops<T>,
                                 [](void* target) { *static_cast<T*>(target) = T{}; })) {
    return std::unexpected(std::move(*error));
  }
  return value;
}

template <class T>
std::expected<T, ReadError> read(std::span<const std::uint8_t> bytes) {
  return read<T>(kest_platform::as_text(bytes));
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace detail {

class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) { out_.reserve(128); }

  void begin_object() {
    out_ += '{';
    ++level_;
  }
  void key(std::string_view name, bool first) {
    if (!first) out_ += ',';
    newline();
    string(name);
    if (pretty_) {
      out_ += ": ";
    } else {
      out_ += ':';
    }
  }
  void end_object(bool empty) {
    --level_;
    if (!empty) newline();
    out_ += '}';
  }
  void begin_array() {
    out_ += '[';
    ++level_;
  }
  void element(bool first) {
    if (!first) out_ += ',';
    newline();
  }
  void end_array(bool empty) {
    --level_;
    if (!empty) newline();
    out_ += ']';
  }
  void unsigned_number(std::uint64_t v) {
    char buf[20];
    const auto result = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, result.ptr);
  }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void null() { out_ += "null"; }
  void string(std::string_view text);
  void path(const std::filesystem::path& p);  // records a failure for non-UTF-8 paths

  bool failed() const noexcept { return failed_; }
  std::string take() { return std::move(out_); }

 private:
  void newline() {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(2 * level_, ' ');
  }

  std::string out_;
  std::size_t level_ = 0;
  bool pretty_;
  bool failed_ = false;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class T>
void write_value(Writer& w, const T& value);

// The members of a described record, in field order; `first` when none was written before.
template <Described T>
void write_fields(Writer& w, const T& value, bool first) {
  std::apply(
      [&](const auto&... f) {
        ((w.key(f.name, first), first = false, write_value(w, value.*(f.member))), ...);
      },
      Describe<T>::fields);
}

template <class T>
void write_value(Writer& w, const T& value) {
  if constexpr (std::same_as<T, bool>) {
    w.boolean(value);
  } else if constexpr (UnsignedWidth<T>) {
    w.unsigned_number(value);
  } else if constexpr (std::same_as<T, std::string>) {
    w.string(value);
  } else if constexpr (std::same_as<T, std::filesystem::path>) {
    w.path(value);
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      write_value(w, *value);
    } else {
      w.null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.begin_array();
    bool first = true;
    for (const auto& item : value) {
      w.element(first);
      first = false;
      write_value(w, item);
    }
    w.end_array(value.empty());
  } else if constexpr (IsStringMap<T>::value) {
    w.begin_object();
    bool first = true;
    for (const auto& [k, item] : value) {
      w.key(k, first);
      first = false;
      write_value(w, item);
    }
    w.end_object(value.empty());
  } else {
    static_assert(Described<T>, "type has no JSON form");
    w.begin_object();
    write_fields(w, value, true);
    w.end_object(std::tuple_size_v<FieldsOf<T>> == 0);
  }
}

template <class T>
std::expected<std::string, WriteError> write(const T& value, bool pretty) {
  Writer w(pretty);
  write_value(w, value);
  if (w.failed()) return std::unexpected(WriteError("path contains invalid UTF-8 characters"));
  return w.take();
}

}  // namespace detail

// Writing fails only for a path that is not valid Unicode text.
template <class T>
std::expected<std::string, WriteError> try_write_compact(const T& value) {
  return detail::write(value, false);
}
template <class T>
std::expected<std::string, WriteError> try_write_pretty(const T& value) {
  return detail::write(value, true);
}

// For records whose text always has a JSON form (no paths, or paths known to be UTF-8); a
// failure is a programming error and ends the process.
template <class T>
std::string write_compact(const T& value) {
  auto text = detail::write(value, false);
  KEST_CHECK(text, "JSON record could not be written: " + text.error().message());
  return std::move(*text);
}
template <class T>
std::string write_pretty(const T& value) {
  auto text = detail::write(value, true);
  KEST_CHECK(text, "JSON record could not be written: " + text.error().message());
  return std::move(*text);
}

// One alternative of a tagged union, compact: an object whose first member is `key` holding the
// text `tag`, followed by the record's own fields. Fails like write_compact.
template <Described T>
std::string write_compact_tagged(std::string_view key, std::string_view tag, const T& value) {
  detail::Writer w(false);
  w.begin_object();
  w.key(key, true);
  w.string(tag);
  detail::write_fields(w, value, false);
  w.end_object(false);
  KEST_CHECK(!w.failed(),
             "JSON record could not be written: path contains invalid UTF-8 characters");
  return w.take();
}

}  // namespace kespack::json
