#include "server/plugins/sql_functions.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace orvane {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// A search for one pattern that looks at each byte of a text a bounded number of times
// (Knuth, Morris and Pratt), whatever the pattern and the text hold.
class Search {
 public:
  Search(const unsigned char* pattern, std::size_t size) : pattern_(pattern), size_(size) {}
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  ~Search() { sqlite3_free(fallback_); }

  // False when memory runs out.
  bool prepare() {
    fallback_ = static_cast<std::uint32_t*>(sqlite3_malloc64(size_ * sizeof(std::uint32_t)));
    if (fallback_ == nullptr) return false;
    // fallback_[i]: the length of the longest proper prefix of pattern[0..i] that also ends it.
    fallback_[0] = 0;
    std::uint32_t matched = 0;
    for (std::size_t i = 1; i < size_; ++i) {
      while (matched > 0 && pattern_[i] != pattern_[matched]) matched = fallback_[matched - 1];
      if (pattern_[i] == pattern_[matched]) ++matched;
      fallback_[i] = matched;
    }
    return true;
  }

  // Where the first match in text[from, size) starts; `size` when there is none.
  std::size_t find(const unsigned char* text, std::size_t size, std::size_t from) const {
    std::size_t matched = 0;
    for (std::size_t i = from; i < size; ++i) {
      while (matched > 0 && text[i] != pattern_[matched]) matched = fallback_[matched - 1];
      if (text[i] == pattern_[matched] && ++matched == size_) return i + 1 - size_;
    }
    return size;
  }

 private:
  const unsigned char* pattern_;
  std::size_t size_;
  // Lengths fit: a pattern is at most the database's length limit.
  std::uint32_t* fallback_ = nullptr;
};

// The 1-based place of `needle` in `haystack` as the built-in instr counts it: in bytes for
// blobs; for text, in characters, a character starting at every byte that does not continue
// one (so only such bytes, and the first, are places a match may start); 0 when not found,
// -1 when memory runs out.
int find_place(const unsigned char* haystack, int haystack_size, const unsigned char* needle, int needle_size,
               bool text) {
  if (needle_size > haystack_size) return 0;
  if (text && is_continuation(needle[0])) {
    // Every later place starts with a byte that does not continue a character.
    return std::memcmp(haystack, needle, static_cast<std::size_t>(needle_size)) == 0 ? 1 : 0;
  }
  Search search(needle, static_cast<std::size_t>(needle_size));
  if (!search.prepare()) return -1;
  const std::size_t offset = search.find(haystack, static_cast<std::size_t>(haystack_size), 0);
  if (offset == static_cast<std::size_t>(haystack_size)) return 0;
  if (!text) return static_cast<int>(offset) + 1;
  int place = 1;
  for (std::size_t i = 1; i <= offset; ++i) {
    if (!is_continuation(haystack[i])) ++place;
  }
  return place;
}

void instr(sqlite3_context* context, int, sqlite3_value** argv) {
  const int haystack_type = sqlite3_value_type(argv[0]);
  const int needle_type = sqlite3_value_type(argv[1]);
  if (haystack_type == SQLITE_NULL || needle_type == SQLITE_NULL) return;
  if (sqlite3_value_bytes(argv[1]) == 0) {
    sqlite3_result_int(context, 1);
    return;
  }
  sqlite3_value* haystack_value = argv[0];
  sqlite3_value* needle_value = argv[1];
  sqlite3_value* copies[2] = {nullptr, nullptr};
  const bool blobs = haystack_type == SQLITE_BLOB && needle_type == SQLITE_BLOB;
  if (!blobs && (haystack_type == SQLITE_BLOB || needle_type == SQLITE_BLOB)) {
    // A blob read as text against a text: read copies, as the arguments keep their type.
    copies[0] = haystack_value = sqlite3_value_dup(argv[0]);
    copies[1] = needle_value = sqlite3_value_dup(argv[1]);
  }
  const void* haystack = nullptr;
  const void* needle = nullptr;
  if (haystack_value != nullptr && needle_value != nullptr) {
    haystack = blobs ? sqlite3_value_blob(haystack_value) : sqlite3_value_text(haystack_value);
    needle = blobs ? sqlite3_value_blob(needle_value) : sqlite3_value_text(needle_value);
  }
  const int haystack_size = haystack_value != nullptr ? sqlite3_value_bytes(haystack_value) : 0;
  const int needle_size = needle_value != nullptr ? sqlite3_value_bytes(needle_value) : 0;
  const auto* empty = reinterpret_cast<const unsigned char*>("");
  const int place =
      needle == nullptr || (haystack_size > 0 && haystack == nullptr)
          ? -1
          : find_place(haystack != nullptr ? static_cast<const unsigned char*>(haystack) : empty, haystack_size,
                       static_cast<const unsigned char*>(needle), needle_size, !blobs);
  if (place < 0) {
    sqlite3_result_error_nomem(context);
  } else {
    sqlite3_result_int(context, place);
  }
  sqlite3_value_free(copies[0]);
  sqlite3_value_free(copies[1]);
}

// Every leftmost match of the pattern, not overlapping, is replaced: as the built-in does,
// a byte at a time with no regard to characters.
void replace(sqlite3_context* context, int, sqlite3_value** argv) {
  const auto* text = sqlite3_value_text(argv[0]);
  if (text == nullptr) return;
  const auto text_size = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  const auto* pattern = sqlite3_value_text(argv[1]);
  if (pattern == nullptr) return;
  if (pattern[0] == 0) {
    sqlite3_result_value(context, argv[0]);
    return;
  }
  const auto pattern_size = static_cast<std::size_t>(sqlite3_value_bytes(argv[1]));
  const auto* replacement = sqlite3_value_text(argv[2]);
  if (replacement == nullptr) return;
  const auto replacement_size = static_cast<std::size_t>(sqlite3_value_bytes(argv[2]));

  Search search(pattern, pattern_size);
  if (!search.prepare()) {
    sqlite3_result_error_nomem(context);
    return;
  }
  const auto next_match = [&](std::size_t from) { return search.find(text, text_size, from); };
  std::int64_t matches = 0;
  for (std::size_t at = next_match(0); at < text_size; at = next_match(at + pattern_size)) ++matches;
  const std::int64_t size = static_cast<std::int64_t>(text_size) +
                            matches * (static_cast<std::int64_t>(replacement_size) - static_cast<std::int64_t>(pattern_size));
  if (size > sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LENGTH, -1)) {
    sqlite3_result_error_toobig(context);
    return;
  }
  auto* out = static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(size) + 1));
  if (out == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  unsigned char* end = out;
  std::size_t from = 0;
  for (std::size_t at = next_match(0); at < text_size; at = next_match(from)) {
    end = std::copy(text + from, text + at, end);
    end = std::copy(replacement, replacement + replacement_size, end);
    from = at + pattern_size;
  }
  end = std::copy(text + from, text + text_size, end);
  sqlite3_result_text64(context, reinterpret_cast<char*>(out), static_cast<sqlite3_uint64>(end - out), sqlite3_free,
                        SQLITE_UTF8);
}

// One character of a trim's character set: where its bytes are in the set's text, and its
// place among the set's characters.
struct SetCharacter {
  std::uint32_t offset;
  std::uint32_t length;
  std::uint32_t place;
};

// The characters of a trim's set, sorted by their bytes with only the first place of each,
// and the lengths they come in (a few, unless the set holds bytes that are not UTF-8): a
// match is looked up once per length rather than once per character of the set.
class CharacterSet {
 public:
  CharacterSet() = default;
  CharacterSet(const CharacterSet&) = delete;
  CharacterSet& operator=(const CharacterSet&) = delete;
  ~CharacterSet() {
    sqlite3_free(characters_);
    sqlite3_free(lengths_);
  }

  // Reads the set from `text` (up to its first NUL), split into characters as the built-in
  // trim does: a byte from 0xc0 up takes every continuation byte after it. False when memory
  // runs out.
  bool build(const unsigned char* text) {
    text_ = text;
    std::size_t count = 0;
    for (const unsigned char* at = text; *at != 0; ++count) at = skip_character(at);
    if (count == 0) return true;
    characters_ = static_cast<SetCharacter*>(sqlite3_malloc64(count * sizeof(SetCharacter)));
    if (characters_ == nullptr) return false;
    const unsigned char* at = text;
    for (std::uint32_t place = 0; place < count; ++place) {
      const unsigned char* next = skip_character(at);
      characters_[place] = {static_cast<std::uint32_t>(at - text), static_cast<std::uint32_t>(next - at), place};
      at = next;
    }
    SetCharacter* end = characters_ + count;
    std::sort(characters_, end, [this](const SetCharacter& a, const SetCharacter& b) {
      const auto a_bytes = bytes(a);
      const auto b_bytes = bytes(b);
      return a_bytes != b_bytes ? a_bytes < b_bytes : a.place < b.place;
    });
    size_ = static_cast<std::size_t>(
        std::unique(characters_, end,
                    [this](const SetCharacter& a, const SetCharacter& b) { return bytes(a) == bytes(b); }) -
        characters_);
    lengths_ = static_cast<std::uint32_t*>(sqlite3_malloc64(size_ * sizeof(std::uint32_t)));
    if (lengths_ == nullptr) return false;
    for (std::size_t i = 0; i < size_; ++i) lengths_[i] = characters_[i].length;
    std::sort(lengths_, lengths_ + size_);
    length_count_ = static_cast<std::size_t>(std::unique(lengths_, lengths_ + size_) - lengths_);
    return true;
  }

  bool empty() const { return size_ == 0; }

  // The length of the set character with the lowest place that `text` starts with (ends with,
  // when `at_end`); 0 when none.
  std::size_t match(const unsigned char* text, std::size_t size, bool at_end) const {
    const SetCharacter* end = characters_ + size_;
    const SetCharacter* best = nullptr;
    for (std::size_t i = 0; i < length_count_ && lengths_[i] <= size; ++i) {
      const std::size_t length = lengths_[i];
      const std::string_view candidate(reinterpret_cast<const char*>(at_end ? text + size - length : text), length);
      const SetCharacter* found =
          std::lower_bound(static_cast<const SetCharacter*>(characters_), end, candidate,
                           [this](const SetCharacter& c, std::string_view wanted) { return bytes(c) < wanted; });
      if (found != end && bytes(*found) == candidate && (best == nullptr || found->place < best->place)) best = found;
    }
    return best != nullptr ? best->length : 0;
  }

 private:
  static const unsigned char* skip_character(const unsigned char* at) {
    if (*at++ >= 0xc0) {
      while (is_continuation(*at)) ++at;
    }
    return at;
  }
  std::string_view bytes(const SetCharacter& c) const {
    return {reinterpret_cast<const char*>(text_ + c.offset), c.length};
  }

  const unsigned char* text_ = nullptr;
  SetCharacter* characters_ = nullptr;
  std::size_t size_ = 0;
  std::uint32_t* lengths_ = nullptr;
  std::size_t length_count_ = 0;
};

// trim (both ends), ltrim (start) and rtrim (end), with the set of characters to take off
// (a blank when none is given).
void trim(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  const auto* text = sqlite3_value_text(argv[0]);
  if (text == nullptr) return;
  auto size = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  const auto* set_text = argc == 1 ? reinterpret_cast<const unsigned char*>(" ") : sqlite3_value_text(argv[1]);
  if (set_text == nullptr) return;
  CharacterSet set;
  if (!set.build(set_text)) {
    sqlite3_result_error_nomem(context);
    return;
  }
  const auto ends = static_cast<int>(reinterpret_cast<std::intptr_t>(sqlite3_user_data(context)));
  if (!set.empty()) {
    if ((ends & 1) != 0) {
      while (const std::size_t length = set.match(text, size, false)) {
        text += length;
        size -= length;
      }
    }
    if ((ends & 2) != 0) {
      while (const std::size_t length = set.match(text, size, true)) size -= length;
    }
  }
  sqlite3_result_text64(context, reinterpret_cast<const char*>(text), size, SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

int register_linear_functions(sqlite3* db) {
  constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  const struct {
    const char* name;
    int arguments;
    std::intptr_t ends;
    void (*function)(sqlite3_context*, int, sqlite3_value**);
  } functions[] = {
      {"instr", 2, 0, instr}, {"replace", 3, 0, replace}, {"trim", 1, 3, trim}, {"trim", 2, 3, trim},
      {"ltrim", 1, 1, trim},  {"ltrim", 2, 1, trim},      {"rtrim", 1, 2, trim}, {"rtrim", 2, 2, trim},
  };
  for (const auto& f : functions) {
    const int rc = sqlite3_create_function_v2(db, f.name, f.arguments, flags, reinterpret_cast<void*>(f.ends),
                                              f.function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace orvane
