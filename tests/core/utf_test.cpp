/*
 * Checks the UTF-8 and UTF-16 converters on valid text and on each kind of malformed input, which
 * must become U+FFFD rather than be dropped or passed through.
 */
#include "core/utf.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf, FromUtf8) {
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {"エラー", u"エラー"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
        {"\xc3\x28", u"\uFFFD("},                 // bad continuation
        {"\xe3\x81", u"\uFFFD"},                  // truncated: one replacement for the subpart
        {"\x80", u"\uFFFD"},                      // lone continuation
        {"\xc0\xaf", u"\uFFFD\uFFFD"},            // overlong
        {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
        {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    // A truncated sequence gives one replacement. Bytes that can never begin a valid sequence
    // (overlong, surrogate, above U+10FFFF) give one each, and an embedded NUL is kept.
    for (const auto& c : cases) EXPECT_EQ(FromUtf8(c.in), c.out) << c.in;
}

TEST(Utf, ToUtf8) {
    struct Case {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"", ""},
        {u"abc", "abc"},
        {u"エラー", "エラー"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        {std::u16string(1, char16_t(0xD800)), "\xef\xbf\xbd"},
        {std::u16string{char16_t(0xDC00), u'x'}, "\xef\xbf\xbdx"},
        {std::u16string{char16_t(0xD800), u'x'}, "\xef\xbf\xbdx"},
    };
    // An unpaired high or low surrogate becomes the three-byte encoding of U+FFFD, and the unit
    // after it is still converted.
    for (const auto& c : cases) EXPECT_EQ(ToUtf8(c.in), c.out);
}

}  // namespace
