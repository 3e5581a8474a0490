// Bytes from another program turned into text.
#pragma once

#include <string>
#include <string_view>

namespace orvane::supervisor {

// The bytes as UTF-8 text: every maximal ill-formed subsequence becomes one U+FFFD, the way
// the Unicode standard recommends (so "\xE2\x82A" is one replacement and an "A").
std::string lossy_utf8(std::string_view bytes);

}  // namespace orvane::supervisor
