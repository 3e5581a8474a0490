// Unicode character properties that chat rules need (lower case for remembered names and
// plugin command words, letters and digits for RP names). The tables are built into the
// program, so the answers never depend on the locales a machine has installed.
#pragma once

namespace orvane {

// The simple (one-to-one) Unicode lower-case mapping of a character; the character itself
// when it has none.
char32_t unicode_lower_char(char32_t c);

// Unicode Alphabetic, or a number (general category Nd, Nl or No).
bool is_unicode_alphanumeric(char32_t c);

}  // namespace orvane
