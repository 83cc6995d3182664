// What every fuzz target shares: a property check that stops the run with a
// message naming the property, and splitting data into lines.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace halvrin::fuzz {

// A broken property is a finding like a crash: libFuzzer keeps the input.
#define HALVRIN_FUZZ_CHECK(cond)                                                              \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "fuzz property broken at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                     \
        }                                                                                     \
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
