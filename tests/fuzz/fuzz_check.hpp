// What every fuzz target shares: a property check that stops the run with a
// message naming the property, a coverage signal for deep nesting, and
// splitting data into lines.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace halvrin::fuzz {

// Extra coverage that libFuzzer reads after each run (one target file per
// program includes this header).
static std::uint8_t extra_counters[256] __attribute__((section("__libfuzzer_extra_counters")));

// Reports how deep a structure of the input goes (`kind` 0 to 3 tells
// structures apart) as coverage: an input that nests about a fifth deeper
// than any before counts as new, so the fuzzer keeps it and nests further
// from it. Coverage of the code alone stops growing long before a recursive
// parser (ours or a library's) runs out of stack.
inline void note_depth(unsigned kind, std::size_t depth) {
    if (depth == 0) return;
    // Four steps per power of two: the position of the highest bit and the
    // two bits below it.
    const auto high = static_cast<unsigned>(std::bit_width(depth)) - 1;
    const auto next = high >= 2 ? static_cast<unsigned>(depth >> (high - 2)) & 3u : 0u;
    extra_counters[(kind % 4) * 64 + std::min(high * 4 + next, 63u)] = 1;
}

// A broken property is a finding like a crash: libFuzzer keeps the input.
#define HALVRIN_FUZZ_CHECK(cond)                                                                   \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "fuzz property broken at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// The pieces between LF bytes (the last one possibly empty).
inline std::vector<std::string_view> lines_of(std::string_view data) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= data.size()) {
        auto lf = data.find('\n', start);
        if (lf == std::string_view::npos) lf = data.size();
        out.push_back(data.substr(start, lf - start));
        start = lf + 1;
    }
    return out;
}

}  // namespace halvrin::fuzz
