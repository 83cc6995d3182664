// Error texts as test cases write them: exact, or, ending in "…", a prefix
// (for the parts the platform or a library words).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halvrin::test {

inline ::testing::AssertionResult error_matches(std::string_view actual, std::string_view expected) {
    constexpr std::string_view ellipsis = "\xE2\x80\xA6";
    const bool prefix = expected.ends_with(ellipsis);
    if (prefix) expected.remove_suffix(ellipsis.size());
    if (prefix ? actual.starts_with(expected) : actual == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "error \"" << actual << "\", expected " << (prefix ? "a text beginning " : "")
                                         << "\"" << expected << "\"";
}

}  // namespace halvrin::test
