// Small text rules of the server core: control characters out, file-name slugs, and the
// printable ASCII that goes into the server-list heartbeat.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// The text without every character from U+0000 to U+001F and from U+007F to U+009F.
std::string strip_control(std::string_view text);

// The first `n` characters, ASCII letters, digits and '-' kept and every other character
// (a multi-byte one too) turned into one '_'.
std::string slug_text(std::string_view text, std::size_t n);

// The characters from '!' to '~' except '"' and '\', in order, at most `n` of them; every
// other character (blanks included) is dropped.
std::string printable_ascii(std::string_view text, std::size_t n);

}  // namespace orvane
