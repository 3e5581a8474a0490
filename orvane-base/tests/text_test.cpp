/*
 * Checks the text helpers mostly with tables of inputs and expected outputs, each run through one
 * loop, so a new case is usually one more row. The tests run from console escaping and number
 * printing through cleaning, names and word splitting to case folding and parsing. Much of the
 * non-ASCII input is spelled as raw UTF-8 bytes, so that broken sequences can stand beside whole
 * ones. Functions that share steps are run on the same row, which pins down exactly where their
 * results part. No state passes from one test to another.
 */
#include "orvane-base/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace orvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The NUL row gives its length, 5, because a std::string built from a bare literal would end at
// the NUL and lose the x. Two-byte and three-byte controls and separators are escaped by code
// point (c2 85 gives 85), while a byte that decodes to nothing is shown by its own value.
TEST(DebugQuote, EscapesSoTheResultIsOneLine) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"esc\x1b[2J", "\"esc\\u{1b}[2J\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"c1\xc2\x85", "\"c1\\u{85}\""},
      {"ls\xe2\x80\xa8", "\"ls\\u{2028}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
    EXPECT_EQ(debug_quote(c.in).find('\n'), std::string::npos);
  }
}

TEST(EscapeLine, KeepsQuotesButBreaksNoLine) {
  EXPECT_EQ(escape_line("he said \"x\"\n[    0.000] orvane-server listening"),
            "he said \"x\"\\n[    0.000] orvane-server listening");
}

// Nine is a minimum width, not a limit: 123456.500 already takes ten characters and is printed
// whole. The double nearest to 1.2345 lies just below it, which is why the third decimal rounds
// down to 4.
TEST(Stamp, RightAlignsNineColumnsWithThreeDecimals) {
  EXPECT_EQ(stamp(0.0), "[    0.000]");
  EXPECT_EQ(stamp(1.2345), "[    1.234]");
  EXPECT_EQ(stamp(123456.5), "[123456.500]");
  EXPECT_EQ(stamp(1234567.0), "[1234567.000]");
}

// The results must stay free of exponents at both ends of the scale. For 1.5e-7 the digits are 15
// and the point lies six places before them, giving six zeros after "0.".
TEST(Shortest, PrintsTheShortestFormThatReadsBack) {
  EXPECT_EQ(shortest(20.0), "20");
  EXPECT_EQ(shortest(12.5), "12.5");
  EXPECT_EQ(shortest(0.1), "0.1");
  EXPECT_EQ(shortest(-3.0), "-3");
  EXPECT_EQ(shortest(1e20), "100000000000000000000");
  EXPECT_EQ(shortest(1.5e-7), "0.00000015");
  EXPECT_EQ(shortest(0.0), "0");
  EXPECT_EQ(shortest(20.0f), "20");
  EXPECT_EQ(shortest(0.1f), "0.1");  // the float's own shortest form, not the double's
  EXPECT_EQ(shortest(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(shortest(-std::numeric_limits<double>::infinity()), "-inf");
}

// Each row goes through all three forms. The backslash row separates one_line from the other two,
// and the quote row separates debug_quote. A no-break space is neither a control nor a separator,
// so it passes unchanged, and the two bytes of a cut-off character are escaped one by one.
TEST(ConsoleForms, EachEscapesWhatBreaksALineAndDiffersInTheRest) {
  const struct {
    std::string in;
    std::string quoted;
    std::string line;
    std::string one;
  } cases[] = {
      {"a\\b", "\"a\\\\b\"", "a\\\\b", "a\\b"},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", "say \"hi\"", "say \"hi\""},
      {"x\ny", "\"x\\ny\"", "x\\ny", "x\\ny"},
      {"ls\xe2\x80\xa8", "\"ls\\u{2028}\"", "ls\\u{2028}", "ls\\u{2028}"},
      {"nbsp\xc2\xa0", "\"nbsp\xc2\xa0\"", "nbsp\xc2\xa0", "nbsp\xc2\xa0"},
      {"bad\xe2\x82", "\"bad\\xe2\\x82\"", "bad\\xe2\\x82", "bad\\xe2\\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.in), c.quoted);
    EXPECT_EQ(escape_line(c.in), c.line);
    EXPECT_EQ(one_line(c.in), c.one);
  }
}

// The limit counts characters that are kept, not bytes and not dropped controls. Some literals are
// split because a hex escape takes in every hex digit that follows: "\x7fc" would be read as one
// escape.
TEST(ClipText, DropsControlCharactersAndCountsCharacters) {
  const struct {
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {"a\tb\x7f"
       "c\xc2\x85"
       "d",
       10, "abcd"},
      {"h\xc3\xa9llo", 2, "h\xc3\xa9"},
      {"x\xc2\xa0y\xe2\x80\xa8z", 10, "x\xc2\xa0y\xe2\x80\xa8z"},  // NBSP and U+2028 stay
      {"abc", 0, ""},
      {"\x01\x02\x03", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_text(c.in, c.n), c.out);
}

TEST(CleanText, TrimsAfterTheCut) {
  // The first three characters are two blanks and the a, so the b is already gone when the blanks
  // are trimmed. Trimming first would give "ab".
  EXPECT_EQ(clean_text("  ab  ", 3), "a");
  // The tab is dropped as a control character before the trim, and the four blanks left over are
  // then trimmed to nothing.
  EXPECT_EQ(clean_text("\x01 \t \x02  ", 10), "");
  EXPECT_EQ(clean_text("\xe3\x80\x80name\xc2\xa0", 48), "name");
}

TEST(ParseSha256Hex, ReadsSixtyFourDigits) {
  const std::string lower(64, 'a');
  const auto digest = parse_sha256_hex(" " + lower + "\n");
  // An assertion rather than an expectation: it ends the test here, before an empty optional would
  // be dereferenced below.
  ASSERT_TRUE(digest);
  for (auto b : *digest) EXPECT_EQ(b, 0xaa);

  // Upper-case digits count too, and the first pair of digits becomes the first byte.
  std::string mixed = "00FF" + std::string(60, '1');
  const auto d2 = parse_sha256_hex(mixed);
  ASSERT_TRUE(d2);
  EXPECT_EQ((*d2)[0], 0x00);
  EXPECT_EQ((*d2)[1], 0xff);
  EXPECT_EQ((*d2)[2], 0x11);

  // The rows with a sign, a g or the two-byte letter are all 64 bytes long, so they get past the
  // length check and must fail on the digit itself.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", "+" + std::string(63, 'a'),
        "-" + std::string(63, 'a'), std::string(62, 'a') + "\xc3\xa9", std::string()}) {
    EXPECT_FALSE(parse_sha256_hex(bad)) << bad;
  }
}

// The limit is 32 bytes. Thirty letters and a three-byte euro sign make 33, so the whole sign goes
// and 30 bytes remain; with 29 letters the sum is exactly 32 and the sign stays.
TEST(CleanCharacter, TrimsDropsControlsCutsToBytesAndTrimsTheEnd) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string forty(40, 'x');
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  const Case cases[] = {
      {forty, std::string(32, 'x')},
      {"  Jo\x01hn  ", "John"},
      {std::string(30, 'a') + euro, std::string(30, 'a')},  // would be 33 bytes
      {std::string(29, 'a') + euro, std::string(29, 'a') + euro},
      {"\x01 Vic", " Vic"},  // a blank behind a dropped control character stays at the front
      {"Vic \x01", "Vic"},
      {"\xC2\xA0"
       "Ann"
       "\xC2\xA0",
       "Ann"},  // no-break spaces are white space
      {"A\xC2\x85"
       "B",
       "AB"},  // U+0085 is a control character
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_character(c.in, 32), c.out) << debug_quote(c.in);
}

TEST(CleanJoinName, CutsOnACharacterBoundaryAndTrimsOnlyBeforeTheCut) {
  // Side by side with clean_character: the same first steps, but nothing trimmed after them.
  const struct {
    std::string in;
    // Counted in bytes: the four-byte emoji and 20 letters fill a limit of 24.
    std::size_t max_bytes;
    std::string join_name;
    std::string character;
  } cases[] = {
      {std::string(30, 'x'), 24, std::string(24, 'x'), std::string(24, 'x')},
      {"\xF0\x9F\x98\x80" + std::string(21, 'b'), 24, "\xF0\x9F\x98\x80" + std::string(20, 'b'),
       "\xF0\x9F\x98\x80" + std::string(20, 'b')},
      {"Vic \x01", 24, "Vic ", "Vic"},
      {"\x01 Vic ", 24, " Vic", " Vic"},
      {std::string(22, 'a') + " bb", 23, std::string(22, 'a') + " ", std::string(22, 'a')},
      {" \t\x7f ", 24, "", ""},
  };
  // The row cut at 23 bytes shows the difference best: the cut falls just after the blank, which
  // the join name keeps and the character name loses.
  for (const auto& c : cases) {
    EXPECT_EQ(clean_join_name(c.in, c.max_bytes), c.join_name) << debug_quote(c.in);
    EXPECT_EQ(clean_character(c.in, c.max_bytes), c.character) << debug_quote(c.in);
  }
}

// Only the outer blanks of the rest are removed, so the double blank inside "Jack  Sparrow"
// survives. A stray byte is not white space and stays in the word.
TEST(Words, SplitFirstWordAtWhiteSpaceAndTrimsTheRest) {
  const struct {
    std::string line;
    std::string word;
    std::string rest;
  } cases[] = {
      {"/name  Jack  Sparrow ", "/name", "Jack  Sparrow"},
      {"/kick\u3000bob", "/kick", "bob"},
      {"/who", "/who", ""},
      {"a\xff b", "a\xff", "b"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // Both results are views into c.line, which outlives them within this turn of the loop.
    const auto [word, rest] = split_first_word(c.line);
    EXPECT_EQ(word, c.word) << debug_quote(c.line);
    EXPECT_EQ(rest, c.rest) << debug_quote(c.line);
  }
}

TEST(Words, CommandWordsSplitAtUnicodeWhiteSpace) {
  // Runs of blanks and blanks at either end must not produce empty words.
  EXPECT_THAT(command_words("  /kick\u00a0bob\u2003 now\t"), ElementsAre("/kick", "bob", "now"));
  EXPECT_THAT(command_words(""), IsEmpty());
  EXPECT_THAT(command_words("a\xff b"), ElementsAre("a\xff", "b"));
}

TEST(Words, UnicodeLowerFoldsBeyondAscii) {
  EXPECT_EQ(unicode_lower("ÄRNE Ωmega ЖУК"), "ärne ωmega жук");
  EXPECT_EQ(unicode_lower("already lower 123"), "already lower 123");
  EXPECT_EQ(unicode_lower("BAD\xff"), "bad\xff");
  // One character for one: the dotted capital I becomes a plain i, a final sigma a sigma.
  EXPECT_EQ(unicode_lower("İSTANBUL ΟΔΟΣ"), "istanbul οδοσ");
  // Title case, pairs that alternate, signs that are letters, and planes beyond the first.
  EXPECT_EQ(unicode_lower("ǄǅǆĀāĂ KÅⒶⅫ ᲐᲑ Ꭰ 𐐀𞤀"), "ǆǆǆāāă kåⓐⅻ აბ ꭰ 𐐨𞤢");
  // Characters without a lower case stay.
  EXPECT_EQ(unicode_lower("ß ǈ 名前 ½ \u0301"), "ß ǉ 名前 ½ \u0301");
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space("  a b \t\n"), "a b");
  EXPECT_EQ(trim_white_space("\xc2\xa0\xe3\x80\x80x\xe2\x80\xaf"), "x");  // NBSP, ideographic, narrow NBSP
  EXPECT_EQ(trim_white_space("\xe2\x80\x8bx"), "\xe2\x80\x8bx");          // zero-width space is not white space
  // U+0085 counts as white space here, although clip_text drops it as a control character.
  EXPECT_EQ(trim_white_space(" \xc2\x85 "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

// The rows around each limit guard the overflow check. With "9" and a limit of 8 the digit alone
// exceeds the limit, and subtracting it from the limit would wrap around. One plus is accepted, so
// "++1" fails on the second.
TEST(ParseUnsigned, TakesAPlusAndDigitsUpToTheLimit) {
  const struct {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 10, 0},
      {"+7", 10, 7},
      {"008", 10, 8},
      {"10", 10, 10},
      {"9", 8, std::nullopt},
      {"0", 0, 0},
      {"1", 0, std::nullopt},
      {"11", 10, std::nullopt},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"", 10, std::nullopt},
      {"+", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
      {"0x1", 10, std::nullopt},
      {"++1", 10, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text, c.max), c.value) << c.text;
}

// One text goes through four parsers, so a row shows both the effect of the plus and the limit of
// the type. For 8 bits "255" is the last value taken; "256" is refused rather than cut down to 0.
TEST(ParseUnsigned, DigitsOnlyRefusesThePlusAndTheTypedFormsStopAtTheirLargestValue) {
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> digits;  // parse_digits up to 65535
    std::optional<std::uint16_t> unsigned_u16;
    std::optional<std::uint16_t> digits_u16;
    std::optional<std::uint8_t> digits_u8;
  } cases[] = {
      {"0", 0, 0, 0, 0},
      {"00080", 80, 80, 80, 80},
      {"255", 255, 255, 255, 255},
      {"256", 256, 256, 256, std::nullopt},
      {"65535", 65535, 65535, 65535, std::nullopt},
      {"65536", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"+7", std::nullopt, 7, std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"\xd9\xa1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},  // a digit of another script
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_digits(c.text, 65535), c.digits) << c.text;
    EXPECT_EQ(parse_unsigned_as<std::uint16_t>(c.text), c.unsigned_u16) << c.text;
    EXPECT_EQ(parse_digits_as<std::uint16_t>(c.text), c.digits_u16) << c.text;
    EXPECT_EQ(parse_digits_as<std::uint8_t>(c.text), c.digits_u8) << c.text;
  }
  // At 64 bits the limit is the largest value the accumulator itself can hold, so the check has to
  // refuse the next number before the arithmetic wraps.
  EXPECT_EQ(parse_digits_as<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_digits_as<std::uint64_t>("18446744073709551616"), std::nullopt);
}

TEST(AsciiCase, FoldsOnlyAToZ) {
  EXPECT_EQ(ascii_lower("Bob\xc3\x89Z"), "bob\xc3\x89z");
  EXPECT_TRUE(ascii_iequal("Alice", "aLICE"));
  // The small and capital e with acute differ in their second byte, and bytes outside A to Z are
  // compared as they are.
  EXPECT_FALSE(ascii_iequal("\xc3\xa9", "\xc3\x89"));
  EXPECT_FALSE(ascii_iequal("abc", "abcd"));
}

}  // namespace
}  // namespace orvane
