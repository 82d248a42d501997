#include "kespack/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>

#include "kespack/text.hpp"

namespace kespack::json {

std::string invalid_length_message(std::size_t found, std::string_view record, std::size_t fields) {
  return fmt::format("invalid length {}, expected struct {} with {} elements", found, record,
                     fields);
}

ReadError::ReadError(std::string text, std::size_t line, std::size_t column)
    : message_(fmt::format("{} at line {} column {}", text, line, column)),
      line_(line),
      column_(column) {}

namespace detail {

namespace {

// Arrays and objects nested deeper than this are refused.
constexpr std::size_t MAX_DEPTH = 128;

// A number token, inside a member that is skipped, whose value lies beyond a double's range. The
// lexer refuses such a number outright, although a skipped member may hold any well-formed
// value; the text is therefore read again with the token shown to the lexer as "0.000…" (or
// "-0.000…") of the same length, so that every position stays where it was.
struct HugeNumber {
  std::size_t start;
  std::size_t len;
  bool negative;

  char at(std::size_t pos) const {
    if (negative && pos == start) return '-';
    return pos - start - (negative ? 1 : 0) == 1 ? '.' : '0';
  }
};

// A character iterator that publishes how far the lexer has read, so that the SAX callbacks
// can tell where the token they receive ends.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  CountingIterator(const char* pos, const char** shared, const char* base,
                   const std::vector<HugeNumber>* huge)
      : pos_(pos), shared_(shared), base_(base), huge_(huge) {}

  value_type operator*() const {
    if (huge_->empty()) return *pos_;
    const auto pos = static_cast<std::size_t>(pos_ - base_);
    auto it = std::upper_bound(huge_->begin(), huge_->end(), pos,
                               [](std::size_t p, const HugeNumber& n) { return p < n.start; });
    if (it == huge_->begin()) return *pos_;
    --it;
    return pos < it->start + it->len ? it->at(pos) : *pos_;
  }
  CountingIterator& operator++() {
    ++pos_;
    *shared_ = pos_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.pos_ == b.pos_;
  }

 private:
  const char* pos_;
  const char** shared_;
  const char* base_;
  const std::vector<HugeNumber>* huge_;
};

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A floating-point number as the messages show it: the shortest digits that give the value
// back, written out without an exponent, with ".0" when there is no point.
std::string float_text(double v) {
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  if (digits == "0") exponent = 0;
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

// The SAX handler: routes every JSON event to the slot that the innermost frame chose for it.
//
// Two things here rest on how nlohmann's parser behaves rather than on its interface, because
// it gives its SAX events no position and puts the position of a syntax error only in its own
// wording:
//   - Positions of values come from how far its lexer has read (CountingIterator). The lexer
//     reads one character past a number before handing it over, unless the text ends there;
//     token_end() steps back over that character.
//   - A syntax error's message is the text of its exception, "[json.exception.parse_error.101]
//     parse error at line 1, column 2: syntax error while parsing ...", cut to what follows
//     "parse error ...: ", so that it ends with our own " at line L column C" like every other
//     message.
// JsonRead.ParserBehaviourThePositionsRelyOn fails when either changes.
class Parser {
 public:
  Parser(std::string_view text, Context& ctx, Slot root, const std::vector<HugeNumber>& huge)
      : text_(text), ctx_(ctx), root_(root), read_to_(text.data()), huge_(huge) {
    ctx_.parser_ = this;
  }

  bool run() {
    const char* base = text_.data();
    if (!nlohmann::json::sax_parse(CountingIterator(base, &read_to_, base, &huge_),
                                   CountingIterator(base + text_.size(), &read_to_, base, &huge_),
                                   this)) {
      return false;
    }
    // The lexer takes a NUL byte for the end of the input; whatever follows the value must
    // still be white space only.
    std::size_t at = root_end_;
    while (at < text_.size() && is_json_space(text_[at])) ++at;
    if (at < text_.size()) {
      fail("trailing characters", at + 1);
      return false;
    }
    return true;
  }

  std::optional<ReadError>& error() { return error_; }
  // A number in a skipped member that the lexer refused for its size: read the text again
  // with it masked.
  const std::optional<HugeNumber>& huge_number() const { return huge_number_; }

  // SAX interface.
  bool null() {
    token_ = Token::Null;
    Slot slot;
    if (!take_slot(slot)) return false;
    if (!slot.ops->skip) {
      if (slot.ops->optional_inner == nullptr) return invalid_type(*slot.ops, "null");
      slot.ops->optional_reset(slot.target);
    }
    return scalar_done();
  }

  bool boolean(bool v) {
    token_ = v ? Token::True : Token::False;
    Slot slot;
    if (!take_slot(slot)) return false;
    if (!slot.ops->skip) {
      unwrap(slot);
      if (slot.ops->on_bool == nullptr) {
        return invalid_type(*slot.ops, v ? "boolean `true`" : "boolean `false`");
      }
      if (!slot.ops->on_bool(ctx_, slot.target, v)) return false;
    }
    return scalar_done();
  }

  bool number_unsigned(std::uint64_t v) {
    token_ = Token::Number;
    number_ = Number{NumberKind::Unsigned, v, 0, 0.0, {}};
    Slot slot;
    if (!take_slot(slot)) return false;
    if (!slot.ops->skip) {
      unwrap(slot);
      if (slot.ops->on_unsigned == nullptr) {
        return invalid_type(*slot.ops, fmt::format("integer `{}`", v));
      }
      if (!slot.ops->on_unsigned(ctx_, slot.target, v)) return false;
    }
    return scalar_done();
  }

  bool number_integer(std::int64_t v) {
    // The lexer hands every integer written with a minus sign here; "-0" stands for the
    // floating-point negative zero.
    if (v == 0) return number_float(-0.0, "-0");
    token_ = Token::Number;
    number_ = Number{NumberKind::Signed, 0, v, 0.0, {}};
    Slot slot;
    if (!take_slot(slot)) return false;
    if (!slot.ops->skip) {
      unwrap(slot);
      if (slot.ops->on_signed == nullptr) {
        return invalid_type(*slot.ops, fmt::format("integer `{}`", v));
      }
      if (!slot.ops->on_signed(ctx_, slot.target, v)) return false;
    }
    return scalar_done();
  }

  bool number_float(double v, const std::string& text) {
    token_ = Token::Number;
    number_ = Number{NumberKind::Float, 0, 0, v, text};
    Slot slot;
    if (!take_slot(slot)) return false;
    if (!slot.ops->skip) {
      unwrap(slot);
      return invalid_type(*slot.ops, fmt::format("floating point `{}`", float_text(v)));
    }
    return scalar_done();
  }

  bool string(std::string& v) {
    token_ = Token::String;
    Slot slot;
    if (!take_slot(slot)) return false;
    if (!slot.ops->skip) {
      unwrap(slot);
      if (slot.ops->on_string == nullptr) {
        return invalid_type(*slot.ops, "string " + kespack::text::quote(v));
      }
      if (!slot.ops->on_string(ctx_, slot.target, v)) return false;
    }
    return scalar_done();
  }

  bool binary(nlohmann::json::binary_t&) { return true; }  // never produced by JSON text

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }

  bool key(std::string& k) {
    token_ = Token::Key;
    Frame& top = ctx_.frames_.back();
    return top.ops->key(ctx_, top, k);
  }

  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    // 406: a number beyond a double's range.
    if (ex.id == 406 && next_value_skipped() && position >= token.size() && token.size() >= 5) {
      const std::size_t start = position - token.size();
      huge_number_ = HugeNumber{start, token.size(), text_[start] == '-'};
      return false;
    }
    if (root_done_) {
      std::size_t at = root_end_;
      while (at < text_.size() && is_json_space(text_[at])) ++at;
      fail("trailing characters", std::min(at + 1, text_.size()));
      return false;
    }
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    std::string_view what = ex.what();
    if (const auto bracket = what.find("] ");
        what.starts_with("[json.exception.") && bracket != std::string_view::npos) {
      what.remove_prefix(bracket + 2);
    }
    if (what.starts_with("parse error")) {
      if (const auto colon = what.find(": "); colon != std::string_view::npos) {
        what.remove_prefix(colon + 2);
      }
    }
    fail(std::string(what), std::min(position, text_.size()));
    return false;
  }

  // Positions of the token being handled, as byte offsets into the text.
  std::size_t token_end() const {
    const auto read = static_cast<std::size_t>(read_to_ - text_.data());
    if (token_ != Token::Number) return read;
    // The lexer reads one character past a number unless the text ends there.
    if (read == text_.size()) {
      const std::string digits = number_digits();
      if (read >= digits.size() && text_.substr(read - digits.size()) == digits) return read;
    }
    return read - 1;
  }

  std::size_t token_start() const {
    const std::size_t end = token_end();
    switch (token_) {
      case Token::Null:
      case Token::True:
        return end - 4;
      case Token::False:
        return end - 5;
      case Token::Number:
        return end - number_digits().size();
      case Token::String:
      case Token::Key:
        return string_start(end - 1);
      case Token::Open:
      case Token::Close:
        return end - 1;
    }
    return end;
  }

  void fail(std::string text, std::size_t offset) {
    offset = std::min(offset, text_.size());
    const std::string_view before = text_.substr(0, offset);
    const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const auto newline = before.rfind('\n');
    const std::size_t column = newline == std::string_view::npos ? offset : offset - newline - 1;
    error_.emplace(std::move(text), line, column);
  }

  // Errors about the value at hand: after a scalar, or before an opening bracket.
  bool fail_here(std::string text) {
    fail(std::move(text), token_ == Token::Open ? token_start() : token_end());
    return false;
  }

  std::size_t read_offset() const { return static_cast<std::size_t>(read_to_ - text_.data()); }

 private:
  enum class Token { Null, True, False, Number, String, Key, Open, Close };
  enum class NumberKind { Unsigned, Signed, Float };
  struct Number {
    NumberKind kind;
    std::uint64_t u;
    std::int64_t i;
    double f;
    std::string text;
  };

  std::string number_digits() const {
    switch (number_.kind) {
      case NumberKind::Unsigned:
        return fmt::format("{}", number_.u);
      case NumberKind::Signed:
        return fmt::format("{}", number_.i);
      case NumberKind::Float:
        return number_.text;
    }
    return {};
  }

  // The opening quote of the string whose closing quote is at `close`: the nearest quote
  // before it that is not escaped (preceded by an even number of backslashes).
  std::size_t string_start(std::size_t close) const {
    std::size_t i = close;
    while (i > 0) {
      --i;
      if (text_[i] != '"') continue;
      std::size_t slashes = 0;
      while (i > slashes && text_[i - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) return i;
    }
    return 0;
  }

  // Whether the value the lexer is reading goes to a skipped member: inside a skipped value, or
  // the value of an object member whose key names no field.
  bool next_value_skipped() const {
    const auto& frames = ctx_.frames_;
    if (frames.empty()) return false;
    const Frame& top = frames.back();
    if (top.ops == &skip_frame) return true;
    return !top.array && ctx_.pending_.ops != nullptr && ctx_.pending_.ops->skip;
  }

  static constexpr FrameOps skip_frame{.key =
                                           [](Context& c, Frame&, std::string&) {
                                             c.expect_skip();
                                             return true;
                                           },
                                       .element =
                                           [](Context& c, Frame&) {
                                             c.expect_skip();
                                             return true;
                                           },
                                       .end = [](Context&, Frame&) { return true; }};

  bool take_slot(Slot& slot) {
    auto& frames = ctx_.frames_;
    if (frames.empty()) {
      slot = root_;
      return true;
    }
    Frame& top = frames.back();
    if (top.array && !top.ops->element(ctx_, top)) return false;
    slot = ctx_.pending_;
    return true;
  }

  static void unwrap(Slot& slot) {
    while (slot.ops->optional_inner != nullptr) {
      slot.target = slot.ops->optional_emplace(slot.target);
      slot.ops = slot.ops->optional_inner;
    }
  }

  bool scalar_done() {
    if (ctx_.frames_.empty()) {
      root_done_ = true;
      root_end_ = token_end();
    }
    return true;
  }

  bool invalid_type(const ValueOps& ops, const std::string& found) {
    return fail_here(fmt::format("invalid type: {}, expected {}{}", found,
                                 ops.record ? "struct " : "", ops.expected));
  }

  bool open(bool array) {
    token_ = Token::Open;
    Slot slot;
    if (!take_slot(slot)) return false;
    if (!slot.ops->skip) {
      unwrap(slot);
      if ((array ? slot.ops->on_array : slot.ops->on_object) == nullptr) {
        return invalid_type(*slot.ops, array ? "sequence" : "map");
      }
    }
    if (ctx_.frames_.size() >= MAX_DEPTH) {
      fail("recursion limit exceeded", token_end());
      return false;
    }
    if (slot.ops->skip) {
      ctx_.push_frame(skip_frame, nullptr, array);
      return true;
    }
    return (array ? slot.ops->on_array : slot.ops->on_object)(ctx_, slot.target);
  }

  bool close() {
    token_ = Token::Close;
    auto& frames = ctx_.frames_;
    Frame& top = frames.back();
    if (!top.ops->end(ctx_, top)) return false;
    frames.pop_back();
    if (frames.empty()) {
      root_done_ = true;
      root_end_ = token_end();
    }
    return true;
  }

  std::string_view text_;
  Context& ctx_;
  Slot root_;
  const char* read_to_;
  Token token_ = Token::Null;
  Number number_{NumberKind::Unsigned, 0, 0, 0.0, {}};
  bool root_done_ = false;
  std::size_t root_end_ = 0;
  std::optional<ReadError> error_;
  const std::vector<HugeNumber>& huge_;
  std::optional<HugeNumber> huge_number_;
};

void Context::expect_skip() {
  static constexpr ValueOps skip_ops{.expected = "any value", .skip = true};
  pending_ = Slot{nullptr, &skip_ops};
}

bool Context::fail_duplicate_field(std::string_view field) {
  return parser_->fail_here(fmt::format("duplicate field `{}`", field));
}

bool Context::fail_missing_field(std::string_view field) {
  return parser_->fail_here(fmt::format("missing field `{}`", field));
}

bool Context::fail_invalid_length(std::size_t found, std::string_view record, std::size_t fields) {
  return parser_->fail_here(invalid_length_message(found, record, fields));
}

bool Context::fail_trailing_characters() {
  // Reported at the first character of the value that is one too many.
  parser_->fail("trailing characters", parser_->token_start() + 1);
  return false;
}

bool Context::fail_unsigned_out_of_range(std::uint64_t value, std::string_view expected) {
  return parser_->fail_here(
      fmt::format("invalid value: integer `{}`, expected {}", value, expected));
}

bool Context::fail_signed_out_of_range(std::int64_t value, std::string_view expected) {
  return parser_->fail_here(
      fmt::format("invalid value: integer `{}`, expected {}", value, expected));
}

bool Context::fail_invalid_string(std::string_view value, std::string_view expected) {
  return parser_->fail_here(
      fmt::format("invalid value: string {}, expected {}", kespack::text::quote(value), expected));
}

std::optional<ReadError> parse(std::string_view text, void* target, const ValueOps& ops,
                               void (*reset)(void*)) noexcept {
  std::vector<HugeNumber> huge;
  for (;;) {
    Context ctx;
    Parser parser(text, ctx, Slot{target, &ops}, huge);
    try {
      // The lexer would skip a byte-order mark; a JSON text must not start with one.
      if (text.starts_with("\xEF\xBB\xBF")) {
        parser.fail("expected value", 1);
        return parser.error();
      }
      if (parser.run()) return std::nullopt;
      if (const auto& masked = parser.huge_number()) {
        // Each new one lies after those already masked, so the list stays sorted.
        huge.push_back(*masked);
        reset(target);
        continue;
      }
      if (!parser.error()) parser.fail("unreadable JSON", parser.read_offset());
    } catch (const std::exception& e) {
      parser.fail(e.what(), parser.read_offset());
    }
    return parser.error();
  }
}

void Writer::string(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out_ += '"';
  std::size_t run = 0;  // start of the characters not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        out_ += "\\u00";
        out_ += hex[c >> 4];
        out_ += hex[c & 0xF];
    }
  }
  out_.append(text, run, text.size() - run);
  out_ += '"';
}

void Writer::path(const std::filesystem::path& p) {
  std::string text;
  try {
    const std::u8string u8 = p.u8string();
    text.assign(u8.begin(), u8.end());
  } catch (const std::exception&) {
    failed_ = true;
    null();
    return;
  }
  if (!kespack::text::is_utf8(text)) {
    failed_ = true;
    null();
    return;
  }
  string(text);
}

}  // namespace detail
}  // namespace kespack::json
