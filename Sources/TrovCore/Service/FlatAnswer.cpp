/*
 * Reads a small JSON object in one forward pass and hands its values out by key and type.
 * FlatAnswer::read() drives a Scanner over the text and gathers one field per key as written; the
 * first thing outside the accepted part of JSON ends the reading with nothing. Keys and string
 * values are kept as views into the body given to read(), so that body must outlive the answer,
 * while the strings that get() hands out are copies of their own.
 */
#include "TrovCore/Service/FlatAnswer.hpp"

#include "Platform/Text.hpp"

namespace trov {

namespace {

// A cursor over the text that moves only forward. A refusal from string() or integer() can leave
// it in the middle of a value, so the caller must give up then and not try another reading.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void skipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  bool done() const { return at_ == text_.size(); }
  // Takes `c` after any blanks.
  bool take(char c) {
    skipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Matches right at the cursor and skips no blanks, so peek() or take() has to run before it.
  // What follows the word is not looked at: "truer" passes here and then fails where read() wants
  // a comma or a brace.
  bool takeWord(std::string_view word) {
    if (text_.substr(at_).starts_with(word)) {
      at_ += word.size();
      return true;
    }
    return false;
  }
  // The zero byte given at the end of the text fits no kind of value, so read() refuses a body
  // that stops after a colon.
  char peek() {
    skipSpace();
    return at_ < text_.size() ? text_[at_] : '\0';
  }
  // A string without escapes or control characters, of valid UTF-8.
  std::optional<std::string_view> string() {
    if (!take('"')) return std::nullopt;
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] != '"') {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '\\' || c < 0x20) return std::nullopt;
      ++at_;
    }
    // The text ended before the closing quote.
    if (at_ == text_.size()) return std::nullopt;
    const std::string_view bytes = text_.substr(start, at_ - start);
    ++at_;
    if (!isValidUtf8(bytes)) return std::nullopt;
    return bytes;
  }
  // -?(0|[1-9][0-9]*), at most 18 digits, not followed by a fraction or an
  // exponent.
  std::optional<std::int64_t> integer() {
    skipSpace();
    const bool negative = at_ < text_.size() && text_[at_] == '-';
    if (negative) ++at_;
    const std::size_t start = at_;
    std::int64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      if (at_ - start == 18) return std::nullopt;  // a 19th digit could overflow
      value = value * 10 + (text_[at_] - '0');
      ++at_;
    }
    const std::size_t digits = at_ - start;
    // A lone "-" has no digits and "007" starts with a zero it may not have; "0" and "-0" pass.
    if (digits == 0 || (digits > 1 && text_[start] == '0')) return std::nullopt;
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E'))
      return std::nullopt;
    return negative ? -value : value;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<FlatAnswer> FlatAnswer::read(std::string_view body) {
  Scanner in(body);
  FlatAnswer answer;
  if (!in.take('{')) return std::nullopt;
  if (!in.take('}')) {
    answer.fields_.reserve(8);  // the service's answers have a handful of keys
    do {
      Field field;
      const auto key = in.string();
      if (!key || !in.take(':')) return std::nullopt;
      field.key = *key;
      const char next = in.peek();
      if (next == '"') {
        const auto text = in.string();
        if (!text) return std::nullopt;
        field.kind = Kind::string;
        field.text = *text;
      } else if (next == '-' || (next >= '0' && next <= '9')) {
        const auto number = in.integer();
        if (!number) return std::nullopt;
        field.kind = Kind::integer;
        field.number = *number;
      } else if (in.takeWord("true") || in.takeWord("false")) {
        field.kind = Kind::boolean;
        // `next` was looked at before takeWord() moved the cursor, so it still holds the word's
        // first letter.
        field.number = next == 't';
      } else if (in.takeWord("null")) {
        field.kind = Kind::null;
      } else if (in.take('[')) {
        field.kind = Kind::integers;
        // An empty array is accepted, but "[1,]" is not: after a comma integer() must find a
        // digit.
        if (!in.take(']')) {
          do {
            const auto number = in.integer();
            if (!number) return std::nullopt;
            field.numbers.push_back(*number);
          } while (in.take(','));
          if (!in.take(']')) return std::nullopt;
        }
      } else {
        return std::nullopt;
      }
      answer.fields_.push_back(std::move(field));
    } while (in.take(','));
    if (!in.take('}')) return std::nullopt;
  }
  // Blanks may follow the closing brace; anything else there refuses the whole body.
  in.skipSpace();
  if (!in.done()) return std::nullopt;
  return answer;
}

// Searches from the back, so the last of several equal keys decides. With {"a":1,"a":null} the
// null is met first and the key counts as missing; the 1 is not used instead.
const FlatAnswer::Field* FlatAnswer::find(std::string_view key) const {
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
    if (it->key == key) return it->kind == Kind::null ? nullptr : &*it;
  }
  return nullptr;
}

bool FlatAnswer::absent(std::string_view key) const {
  return find(key) == nullptr;
}

// The four get() methods work alike: a value of another kind gives false and leaves `out` as it
// was, while a missing or null key gives true and empties `out`.
bool FlatAnswer::get(std::string_view key, std::optional<std::string>& out) const {
  const Field* field = find(key);
  if (field && field->kind != Kind::string) return false;
  out = field ? std::optional<std::string>(field->text) : std::nullopt;
  return true;
}

bool FlatAnswer::get(std::string_view key, std::optional<std::int64_t>& out) const {
  const Field* field = find(key);
  if (field && field->kind != Kind::integer) return false;
  out = field ? std::optional<std::int64_t>(field->number) : std::nullopt;
  return true;
}

bool FlatAnswer::get(std::string_view key, std::optional<bool>& out) const {
  const Field* field = find(key);
  if (field && field->kind != Kind::boolean) return false;
  out = field ? std::optional<bool>(field->number != 0) : std::nullopt;
  return true;
}

bool FlatAnswer::get(std::string_view key, std::optional<std::vector<std::int64_t>>& out) const {
  const Field* field = find(key);
  if (field && field->kind != Kind::integers) return false;
  out = field ? std::optional<std::vector<std::int64_t>>(field->numbers) : std::nullopt;
  return true;
}

}  // namespace trov
