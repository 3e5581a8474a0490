#include "server/plugins/lua_pattern.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include <lua.hpp>

// Every function here may raise a Lua error (a longjmp) from deep inside a search: a bad
// pattern, the budget's stop, a replacement function that fails. So nothing in these frames
// owns memory; a search is plain data on the C stack and results are built in Lua buffers.

namespace orvane {

namespace {

constexpr int MAX_CAPTURES = 32;
// Nested tries (captures, repetitions, optional items) before a pattern is refused.
constexpr int MAX_DEPTH = 200;
constexpr std::size_t NO_MATCH = SIZE_MAX;
constexpr unsigned char ESCAPE = '%';

// A capture's length while it is still open, and the length that marks a position capture.
constexpr std::ptrdiff_t OPEN = -1;
constexpr std::ptrdiff_t POSITION = -2;

struct Capture {
  std::size_t start;
  std::ptrdiff_t length;
};

struct Search {
  lua_State* lua;
  StepBudget* budget;
  const unsigned char* subject;
  std::size_t subject_size;
  const unsigned char* pattern;
  std::size_t pattern_size;
  int depth_left;
  int captures;
  Capture capture[MAX_CAPTURES];
};

void begin_search(Search& s, lua_State* lua, StepBudget* budget, const char* subject, std::size_t subject_size,
                  const char* pattern, std::size_t pattern_size) {
  s.lua = lua;
  s.budget = budget;
  s.subject = reinterpret_cast<const unsigned char*>(subject);
  s.subject_size = subject_size;
  s.pattern = reinterpret_cast<const unsigned char*>(pattern);
  s.pattern_size = pattern_size;
  s.depth_left = MAX_DEPTH;
  s.captures = 0;
}

// Before each attempt at a new place.
void restart(Search& s) {
  s.depth_left = MAX_DEPTH;
  s.captures = 0;
}

void spend(Search& s, std::size_t steps) { spend_steps(s.lua, *s.budget, static_cast<std::int64_t>(steps)); }

[[noreturn]] void refuse(Search& s, const char* message) {
  luaL_error(s.lua, "%s", message);
  __builtin_unreachable();
}

[[noreturn]] void bad_capture_index(Search& s, int index) {
  luaL_error(s.lua, "invalid capture index %%%d", index + 1);
  __builtin_unreachable();
}

// Past its end a pattern or subject reads as NUL, so a look one byte ahead needs no test.
unsigned char pattern_at(const Search& s, std::size_t p) { return p < s.pattern_size ? s.pattern[p] : 0; }
unsigned char subject_at(const Search& s, std::size_t at) { return at < s.subject_size ? s.subject[at] : 0; }

// The character classes of the C locale.
bool between(unsigned c, unsigned low, unsigned high) { return c >= low && c <= high; }
bool is_upper(unsigned c) { return between(c, 'A', 'Z'); }
bool is_lower(unsigned c) { return between(c, 'a', 'z'); }
bool is_digit(unsigned c) { return between(c, '0', '9'); }
bool is_alpha(unsigned c) { return is_upper(c) || is_lower(c); }
bool is_alnum(unsigned c) { return is_alpha(c) || is_digit(c); }
bool is_graph(unsigned c) { return between(c, 0x21, 0x7e); }

// Whether `c` is in the class `%letter`; an upper-case class letter is the complement, any
// other character after '%' stands for itself.
bool in_class(unsigned c, unsigned letter) {
  bool in = false;
  switch (is_upper(letter) ? letter - 'A' + 'a' : letter) {
    case 'a':
      in = is_alpha(c);
      break;
    case 'c':
      in = c < 0x20 || c == 0x7f;
      break;
    case 'd':
      in = is_digit(c);
      break;
    case 'g':
      in = is_graph(c);
      break;
    case 'l':
      in = is_lower(c);
      break;
    case 'p':
      in = is_graph(c) && !is_alnum(c);
      break;
    case 's':
      in = c == ' ' || between(c, '\t', '\r');
      break;
    case 'u':
      in = is_upper(c);
      break;
    case 'w':
      in = is_alnum(c);
      break;
    case 'x':
      in = is_digit(c) || between(c, 'a', 'f') || between(c, 'A', 'F');
      break;
    case 'z':
      in = c == 0;
      break;
    default:
      return letter == c;
  }
  return is_upper(letter) ? !in : in;
}

// The end of the single-character item at `p`: '%' and the character after it, a set up to
// its closing ']', or one character. A set is read anew at every try, so its bytes count.
std::size_t item_end(Search& s, std::size_t p) {
  const unsigned char first = s.pattern[p++];
  if (first == ESCAPE) {
    if (p >= s.pattern_size) refuse(s, "malformed pattern (ends with '%')");
    return p + 1;
  }
  if (first != '[') return p;
  if (pattern_at(s, p) == '^') ++p;
  // The first member is taken as it is, even a ']'; '%' keeps the next one from closing.
  do {
    if (p >= s.pattern_size) refuse(s, "malformed pattern (missing ']')");
    const std::size_t member_at = p;
    const unsigned char member = s.pattern[p++];
    if (member == ESCAPE && p < s.pattern_size) ++p;
    spend(s, p - member_at);
  } while (pattern_at(s, p) != ']');
  return p + 1;
}

// Whether `c` is in the set from the '[' at `open` to the ']' at `close`; every member
// looked at counts its bytes.
bool in_set(Search& s, unsigned c, std::size_t open, std::size_t close) {
  std::size_t p = open + 1;
  bool wanted = true;
  if (s.pattern[p] == '^') {
    wanted = false;
    ++p;
  }
  bool found = false;
  while (p < close && !found) {
    const std::size_t member_at = p;
    const unsigned char member = s.pattern[p];
    if (member == ESCAPE) {
      ++p;
      found = in_class(c, s.pattern[p]);
    } else if (p + 2 < close && s.pattern[p + 1] == '-') {
      found = member <= c && c <= s.pattern[p + 2];
      p += 2;
    } else {
      found = member == c;
    }
    ++p;
    spend(s, p - member_at);
  }
  return found == wanted;
}

// Whether the item from `p` to `end` takes the subject's character at `at`.
bool takes(Search& s, std::size_t at, std::size_t p, std::size_t end) {
  if (at >= s.subject_size) return false;
  const unsigned char c = s.subject[at];
  switch (s.pattern[p]) {
    case '.':
      return true;
    case ESCAPE:
      return in_class(c, s.pattern[p + 1]);
    case '[':
      return in_set(s, c, p, end - 1);
    default:
      return s.pattern[p] == c;
  }
}

std::size_t match(Search& s, std::size_t at, std::size_t p);

std::size_t longest(Search& s, std::size_t at, std::size_t p, std::size_t end) {
  std::size_t count = 0;
  while (takes(s, at + count, p, end)) {
    ++count;
    spend(s, 1);
  }
  // Gives back one character at a time until the rest of the pattern matches.
  for (;;) {
    const std::size_t rest = match(s, at + count, end + 1);
    if (rest != NO_MATCH) return rest;
    if (count == 0) return NO_MATCH;
    --count;
  }
}

std::size_t shortest(Search& s, std::size_t at, std::size_t p, std::size_t end) {
  for (;;) {
    const std::size_t rest = match(s, at, end + 1);
    if (rest != NO_MATCH) return rest;
    if (!takes(s, at, p, end)) return NO_MATCH;
    ++at;
  }
}

std::size_t open_capture(Search& s, std::size_t at, std::size_t p, std::ptrdiff_t kind) {
  if (s.captures >= MAX_CAPTURES) refuse(s, "too many captures");
  s.capture[s.captures] = Capture{at, kind};
  ++s.captures;
  const std::size_t rest = match(s, at, p);
  if (rest == NO_MATCH) --s.captures;
  return rest;
}

std::size_t close_capture(Search& s, std::size_t at, std::size_t p) {
  int open = s.captures - 1;
  while (open >= 0 && s.capture[open].length != OPEN) --open;
  if (open < 0) refuse(s, "invalid pattern capture");
  s.capture[open].length = static_cast<std::ptrdiff_t>(at - s.capture[open].start);
  const std::size_t rest = match(s, at, p);
  if (rest == NO_MATCH) s.capture[open].length = OPEN;
  return rest;
}

// %bxy at `at`; `p` is the x. The end of the balanced run, if any.
std::size_t balanced(Search& s, std::size_t at, std::size_t p) {
  if (p + 1 >= s.pattern_size) refuse(s, "malformed pattern (missing arguments to '%b')");
  const unsigned char open = s.pattern[p];
  const unsigned char close = s.pattern[p + 1];
  if (at >= s.subject_size || s.subject[at] != open) return NO_MATCH;
  std::size_t depth = 1;
  for (std::size_t i = at + 1; i < s.subject_size; ++i) {
    spend(s, 1);
    const unsigned char c = s.subject[i];
    if (c == close) {
      if (--depth == 0) return i + 1;
    } else if (c == open) {
      ++depth;
    }
  }
  return NO_MATCH;
}

// %1 to %9 (and %0, which is never valid): the same text as that closed capture.
std::size_t same_as_capture(Search& s, std::size_t at, unsigned char digit) {
  const int index = digit - '1';
  if (index < 0 || index >= s.captures || s.capture[index].length == OPEN) bad_capture_index(s, index);
  const Capture& capture = s.capture[index];
  if (capture.length == POSITION) return NO_MATCH;  // a position is no text
  const auto size = static_cast<std::size_t>(capture.length);
  if (s.subject_size - at < size) return NO_MATCH;
  spend(s, size);
  if (std::memcmp(s.subject + capture.start, s.subject + at, size) != 0) return NO_MATCH;
  return at + size;
}

// Matches the pattern from `p` on at subject position `at`: the end of the match, or NO_MATCH.
// Items that need nothing back from the rest of the pattern go on in the loop; only
// captures, repetitions and optional items nest, and only they use up depth.
std::size_t match(Search& s, std::size_t at, std::size_t p) {
  if (s.depth_left-- == 0) refuse(s, "pattern too complex");
  for (;;) {
    spend(s, 1);
    if (p >= s.pattern_size) break;
    const unsigned char item = s.pattern[p];
    if (item == '(') {
      at = pattern_at(s, p + 1) == ')' ? open_capture(s, at, p + 2, POSITION) : open_capture(s, at, p + 1, OPEN);
      break;
    }
    if (item == ')') {
      at = close_capture(s, at, p + 1);
      break;
    }
    if (item == '$' && p + 1 == s.pattern_size) {
      if (at != s.subject_size) at = NO_MATCH;
      break;
    }
    if (item == ESCAPE) {
      const unsigned char next = pattern_at(s, p + 1);
      if (next == 'b') {
        at = balanced(s, at, p + 2);
        if (at == NO_MATCH) break;
        p += 4;
        continue;
      }
      if (next == 'f') {
        p += 2;
        if (pattern_at(s, p) != '[') refuse(s, "missing '[' after '%f' in pattern");
        const std::size_t end = item_end(s, p);
        const unsigned before = at == 0 ? 0 : s.subject[at - 1];
        if (!in_set(s, before, p, end - 1) && in_set(s, subject_at(s, at), p, end - 1)) {
          p = end;
          continue;
        }
        at = NO_MATCH;
        break;
      }
      if (is_digit(next)) {
        at = same_as_capture(s, at, next);
        if (at == NO_MATCH) break;
        p += 2;
        continue;
      }
    }
    // One character item, maybe followed by a repetition mark.
    const std::size_t end = item_end(s, p);
    const unsigned char mark = pattern_at(s, end);
    if (!takes(s, at, p, end)) {
      if (mark == '*' || mark == '?' || mark == '-') {
        p = end + 1;
        continue;
      }
      at = NO_MATCH;
      break;
    }
    if (mark == '?') {
      const std::size_t rest = match(s, at + 1, end + 1);
      if (rest != NO_MATCH) {
        at = rest;
        break;
      }
      p = end + 1;
      continue;
    }
    if (mark == '+' || mark == '*') {
      at = longest(s, mark == '+' ? at + 1 : at, p, end);
      break;
    }
    if (mark == '-') {
      at = shortest(s, at, p, end);
      break;
    }
    ++at;
    p = end;
  }
  ++s.depth_left;
  return at;
}

// Pushes capture `index` of the match from `start` to `end`; with no captures, index 0 is
// the whole match.
void push_capture(Search& s, int index, std::size_t start, std::size_t end) {
  if (index >= s.captures) {
    if (index != 0) bad_capture_index(s, index);
    lua_pushlstring(s.lua, reinterpret_cast<const char*>(s.subject + start), end - start);
    return;
  }
  const Capture& capture = s.capture[index];
  if (capture.length == OPEN) refuse(s, "unfinished capture");
  if (capture.length == POSITION) {
    lua_pushinteger(s.lua, static_cast<lua_Integer>(capture.start) + 1);
  } else {
    lua_pushlstring(s.lua, reinterpret_cast<const char*>(s.subject + capture.start),
                    static_cast<std::size_t>(capture.length));
  }
}

// Pushes every capture, or the whole match when there are none and `whole` is set.
int push_captures(Search& s, std::size_t start, std::size_t end, bool whole) {
  const int count = s.captures == 0 && whole ? 1 : s.captures;
  luaL_checkstack(s.lua, count, "too many captures");
  for (int i = 0; i < count; ++i) push_capture(s, i, start, end);
  return count;
}

// Whether the pattern holds a character that makes it more than plain text; every byte read
// counts, as a pattern may be as long as memory allows.
bool has_specials(Search& s) {
  for (std::size_t i = 0; i < s.pattern_size; ++i) {
    spend(s, 1);
    switch (s.pattern[i]) {
      case '^':
      case '$':
      case '*':
      case '+':
      case '?':
      case '.':
      case '(':
      case '[':
      case '%':
      case '-':
        return true;
      default:
        break;
    }
  }
  return false;
}

// The first place from `from` on where `needle` occurs in the subject, or NO_MATCH.
std::size_t find_plain(Search& s, std::size_t from, const unsigned char* needle, std::size_t size) {
  if (size == 0) return from;
  if (size > s.subject_size - from) return NO_MATCH;
  const std::size_t last = s.subject_size - size;
  std::size_t at = from;
  while (at <= last) {
    const void* hit = std::memchr(s.subject + at, needle[0], last - at + 1);
    if (hit == nullptr) {
      spend(s, last - at + 1);
      return NO_MATCH;
    }
    const auto found = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - s.subject);
    spend(s, found - at + size);
    if (std::memcmp(s.subject + found + 1, needle + 1, size - 1) == 0) return found;
    at = found + 1;
  }
  return NO_MATCH;
}

// The 0-based place where a search starts, from Lua's 1-based `init`: negative counts from
// the end, and before the start means the start. Past the end is left for the caller.
std::size_t start_index(lua_Integer init, std::size_t size) {
  if (init > 0) return static_cast<std::size_t>(init) - 1;
  if (init == 0 || init < -static_cast<lua_Integer>(size)) return 0;
  return size - static_cast<std::size_t>(-init);
}

StepBudget* upvalue_budget(lua_State* lua) {
  return static_cast<StepBudget*>(lua_touserdata(lua, lua_upvalueindex(1)));
}

int find_or_match(lua_State* lua, bool find) {
  std::size_t subject_size = 0;
  std::size_t pattern_size = 0;
  const char* subject = luaL_checklstring(lua, 1, &subject_size);
  const char* pattern = luaL_checklstring(lua, 2, &pattern_size);
  const std::size_t init = start_index(luaL_optinteger(lua, 3, 1), subject_size);
  if (init > subject_size) {
    luaL_pushfail(lua);
    return 1;
  }
  Search s;
  begin_search(s, lua, upvalue_budget(lua), subject, subject_size, pattern, pattern_size);
  if (find && (lua_toboolean(lua, 4) != 0 || !has_specials(s))) {
    const std::size_t at = find_plain(s, init, s.pattern, pattern_size);
    if (at == NO_MATCH) {
      luaL_pushfail(lua);
      return 1;
    }
    lua_pushinteger(lua, static_cast<lua_Integer>(at) + 1);
    lua_pushinteger(lua, static_cast<lua_Integer>(at + pattern_size));
    return 2;
  }
  const bool anchored = pattern_size > 0 && pattern[0] == '^';
  const std::size_t first_item = anchored ? 1 : 0;
  for (std::size_t from = init;; ++from) {
    restart(s);
    const std::size_t end = match(s, from, first_item);
    if (end != NO_MATCH) {
      if (!find) return push_captures(s, from, end, true);
      lua_pushinteger(lua, static_cast<lua_Integer>(from) + 1);
      lua_pushinteger(lua, static_cast<lua_Integer>(end));
      return 2 + push_captures(s, 0, 0, false);
    }
    if (anchored || from >= subject_size) break;
  }
  luaL_pushfail(lua);
  return 1;
}

int string_find(lua_State* lua) { return find_or_match(lua, true); }
int string_match(lua_State* lua) { return find_or_match(lua, false); }

// Where a gmatch iterator goes on from.
struct GmatchState {
  std::size_t next;
  std::size_t last_end;  // end of the last match, which an empty match may not repeat
};

// The iterator: upvalues are the budget, the subject, the pattern and its GmatchState.
int gmatch_next(lua_State* lua) {
  std::size_t subject_size = 0;
  std::size_t pattern_size = 0;
  const char* subject = lua_tolstring(lua, lua_upvalueindex(2), &subject_size);
  const char* pattern = lua_tolstring(lua, lua_upvalueindex(3), &pattern_size);
  auto& state = *static_cast<GmatchState*>(lua_touserdata(lua, lua_upvalueindex(4)));
  Search s;
  begin_search(s, lua, upvalue_budget(lua), subject, subject_size, pattern, pattern_size);
  // A leading '^' is an ordinary character here: an anchor would end the walk at once.
  for (std::size_t from = state.next; from <= subject_size; ++from) {
    restart(s);
    const std::size_t end = match(s, from, 0);
    if (end != NO_MATCH && end != state.last_end) {
      state.next = state.last_end = end;
      return push_captures(s, from, end, true);
    }
  }
  return 0;
}

int string_gmatch(lua_State* lua) {
  std::size_t subject_size = 0;
  luaL_checklstring(lua, 1, &subject_size);
  luaL_checklstring(lua, 2, nullptr);
  std::size_t init = start_index(luaL_optinteger(lua, 3, 1), subject_size);
  if (init > subject_size) init = subject_size + 1;
  lua_settop(lua, 2);
  auto* state = static_cast<GmatchState*>(lua_newuserdatauv(lua, sizeof(GmatchState), 0));
  state->next = init;
  state->last_end = NO_MATCH;
  lua_pushvalue(lua, lua_upvalueindex(1));
  lua_insert(lua, 1);
  lua_pushcclosure(lua, gmatch_next, 4);
  return 1;
}

// Adds the replacement text (argument 3) for one match, with %0 to %9 and %% filled in.
void add_template(Search& s, luaL_Buffer& out, std::size_t start, std::size_t end) {
  std::size_t size = 0;
  const char* text = lua_tolstring(s.lua, 3, &size);
  const char* const stop = text + size;
  while (const auto* escape =
             static_cast<const char*>(std::memchr(text, ESCAPE, static_cast<std::size_t>(stop - text)))) {
    spend(s, static_cast<std::size_t>(escape - text) + 1);
    luaL_addlstring(&out, text, static_cast<std::size_t>(escape - text));
    const unsigned char next = escape + 1 < stop ? static_cast<unsigned char>(escape[1]) : 0;
    if (next == ESCAPE) {
      luaL_addchar(&out, static_cast<char>(ESCAPE));
    } else if (next == '0') {
      luaL_addlstring(&out, reinterpret_cast<const char*>(s.subject + start), end - start);
    } else if (is_digit(next)) {
      push_capture(s, next - '1', start, end);
      luaL_addvalue(&out);  // a position capture is added as its number's text
    } else {
      refuse(s, "invalid use of '%' in replacement string");
    }
    text = escape + 2;
  }
  spend(s, static_cast<std::size_t>(stop - text));
  luaL_addlstring(&out, text, static_cast<std::size_t>(stop - text));
}

// Adds what replaces one match; false when the match is kept as it was.
bool add_replacement(Search& s, luaL_Buffer& out, std::size_t start, std::size_t end, int kind) {
  lua_State* lua = s.lua;
  if (kind == LUA_TFUNCTION) {
    lua_pushvalue(lua, 3);
    const int count = push_captures(s, start, end, true);
    lua_call(lua, count, 1);
  } else if (kind == LUA_TTABLE) {
    push_capture(s, 0, start, end);
    lua_gettable(lua, 3);
  } else {
    add_template(s, out, start, end);
    return true;
  }
  if (lua_toboolean(lua, -1) == 0) {
    lua_pop(lua, 1);
    luaL_addlstring(&out, reinterpret_cast<const char*>(s.subject + start), end - start);
    return false;
  }
  if (lua_isstring(lua, -1) == 0) luaL_error(lua, "invalid replacement value (a %s)", luaL_typename(lua, -1));
  luaL_addvalue(&out);
  return true;
}

int string_gsub(lua_State* lua) {
  std::size_t subject_size = 0;
  std::size_t pattern_size = 0;
  const char* subject = luaL_checklstring(lua, 1, &subject_size);
  const char* pattern = luaL_checklstring(lua, 2, &pattern_size);
  const int kind = lua_type(lua, 3);
  const lua_Integer most = luaL_optinteger(lua, 4, static_cast<lua_Integer>(subject_size) + 1);
  luaL_argexpected(lua, kind == LUA_TNUMBER || kind == LUA_TSTRING || kind == LUA_TFUNCTION || kind == LUA_TTABLE, 3,
                   "string/function/table");
  luaL_Buffer out;
  luaL_buffinit(lua, &out);
  Search s;
  begin_search(s, lua, upvalue_budget(lua), subject, subject_size, pattern, pattern_size);
  const bool anchored = pattern_size > 0 && pattern[0] == '^';
  const std::size_t first_item = anchored ? 1 : 0;
  std::size_t at = 0;
  std::size_t last_end = NO_MATCH;
  lua_Integer count = 0;
  bool changed = false;
  while (count < most) {
    restart(s);
    const std::size_t end = match(s, at, first_item);
    if (end != NO_MATCH && end != last_end) {
      ++count;
      changed = add_replacement(s, out, at, end, kind) || changed;
      at = last_end = end;
    } else if (at < subject_size) {
      luaL_addchar(&out, subject[at++]);
    } else {
      break;
    }
    if (anchored) break;
  }
  if (!changed) {
    lua_pushvalue(lua, 1);
  } else {
    luaL_addlstring(&out, subject + at, subject_size - at);
    luaL_pushresult(&out);
  }
  lua_pushinteger(lua, count);
  return 2;
}

}  // namespace

void set_pattern_functions(lua_State* lua, int table, StepBudget* budget) {
  table = lua_absindex(lua, table);
  const std::pair<const char*, lua_CFunction> functions[] = {
      {"find", string_find}, {"match", string_match}, {"gmatch", string_gmatch}, {"gsub", string_gsub}};
  for (const auto& [name, function] : functions) {
    lua_pushlightuserdata(lua, budget);
    lua_pushcclosure(lua, function, 1);
    lua_setfield(lua, table, name);
  }
}

}  // namespace orvane
