// UTF-8 for every part of orvane: the one walk over the characters of a text, and what is
// built on it (validity, the lossy conversion, cuts at character boundaries, encoding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

// One step of a walk over UTF-8 bytes: a well-formed character (no overlong form, no
// surrogate, nothing above U+10FFFF), or a single byte that starts none.
struct Utf8Char {
  std::size_t offset = 0;        // where the step starts in the text
  std::string_view bytes;        // the character's bytes, or the one stray byte
  std::optional<char32_t> code;  // none for a stray byte

  std::size_t end() const { return offset + bytes.size(); }
};

// The steps of a text in order: `for (const Utf8Char ch : Utf8Chars(text))`. A stray byte
// is a step of its own, so a walk never skips a byte and never reads past the text.
class Utf8Chars {
 public:
  class iterator {
   public:
    using value_type = Utf8Char;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    const Utf8Char& operator*() const { return step_; }
    const Utf8Char* operator->() const { return &step_; }
    iterator& operator++();
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(std::default_sentinel_t) const { return step_.offset >= text_.size(); }

   private:
    friend class Utf8Chars;
    iterator(std::string_view text, std::size_t offset);

    std::string_view text_;
    Utf8Char step_;
  };

  explicit Utf8Chars(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_, 0); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view text_;
};

// The character at `pos`, moving `pos` past it; none at the end or at a stray byte (then
// `pos` is left where it was).
std::optional<char32_t> next_char(std::string_view text, std::size_t& pos);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text: every maximal ill-formed subsequence (the longest start of a
// character that cannot be completed, or a lone byte) becomes one U+FFFD, as the Unicode
// standard recommends, so "\xE2\x82A" is one replacement and an "A". Valid text comes back
// unchanged.
std::string to_valid_utf8(std::string_view bytes);
std::string to_valid_utf8(std::span<const std::uint8_t> bytes);

// The text without a leading byte order mark (U+FEFF as UTF-8), which ordinary Windows editors
// write at the start of a file.
std::string_view skip_byte_order_mark(std::string_view text);

// Appends the UTF-8 form of one character.
void append_utf8(std::string& out, char32_t c);

// The largest n <= limit (and <= text.size()) at which a character starts or the text ends.
std::size_t char_boundary_at_or_before(std::string_view text, std::size_t limit);

// The first `n` steps of the text (a stray byte counts as one).
std::string_view first_chars(std::string_view text, std::size_t n);

}  // namespace orvane
