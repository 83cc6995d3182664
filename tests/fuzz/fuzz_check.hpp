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

// Reports how deep a structure of the input goes (`kind` 0 or 1 tells
// structures apart) as coverage: an input that nests deeper than any before
// (by one level up to 32, then by an eighth) counts as new, so the fuzzer
// keeps it and nests further from it. Coverage of the code alone stops
// growing long before a recursive parser (ours or a library's) runs out of
// stack.
inline void note_depth(unsigned kind, std::size_t depth) {
    std::size_t slot = depth;
    if (depth >= 32) {
        // The position of the highest bit and the three bits below it.
        const auto high = static_cast<std::size_t>(std::bit_width(depth)) - 1;
        slot = 32 + (high - 5) * 8 + ((depth >> (high - 3)) & 7u);
    }
    extra_counters[(kind % 2) * 128 + std::min<std::size_t>(slot, 127)] = 1;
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
