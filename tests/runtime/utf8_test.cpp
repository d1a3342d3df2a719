// The UTF-8 check and the cut that holds an unfinished character back.
#include <gtest/gtest.h>

#include <string>

#include "runtime/utf8.h"

namespace {

TEST(Utf8, CompletePrefixHoldsOnlyAnUnfinishedCharacter) {
    struct {
        std::string in;
        uint64_t prefix;
    } const cases[] = {
        {"", 0},
        {"21.5 ", 5},
        {"21.5 \xC2", 5},          // ° cut after its lead byte
        {"21.5 \xC2\xB0", 7},      // complete
        {"\xE2\x82", 0},           // € cut after 2 of 3
        {"a\xE2\x82\xAC", 4},      // complete €
        {"a\xF0\x9F\x98", 1},      // emoji cut after 3 of 4
        {"a\xF0\x9F\x98\x80", 5},  // complete emoji
        {"\xF0", 0},
        {"a\x80", 2},             // stray continuation: nothing to wait for
        {"\x80\x80\x80\x80", 4},  // no lead in reach
        {"\xC2\xB0\xB0", 3},      // too many continuations: invalid, not held
        {"ab\xFF", 3},            // never a lead byte
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_complete_prefix(c.in.data(), c.in.size()), c.prefix) << c.in.size();
}

TEST(Utf8, CheckAcceptsExactlyUtf8) {
    struct {
        std::string in;
        bool valid;
    } const cases[] = {
        {"plain ascii longer than one word of eight", true},
        {"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
        {"\xED\x9F\xBF", true},   // last before the surrogates
        {"\xED\xA0\x80", false},  // first surrogate
        {"\xC1\xBF", false},      // overlong
        {"\xF0\x8F\xBF\xBF", false},
        {"\xF8\x88\x80\x80\x80", false},
    };
    for (const auto& c : cases) {
        G_UTF8_CHECK check;
        EXPECT_EQ(check.feed(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size()) && check.complete(),
                  c.valid)
            << c.in;
    }
}

}  // namespace
