#pragma once
// Filler in the shape of what agents' tool outputs hold (code, compiler lines, quotes,
// backslashes and tabs that JSON must escape), for the benchmarks' generated transcripts.

#include <cstddef>
#include <string>

namespace tavrin::bench {

inline std::string sample_text(std::size_t size) {
    static const std::string text =
        "    for (const auto& entry : entries) {\n        if (entry.valid()) total += "
        "entry.size();\n    }\n"
        "src/module.cpp:42: warning: unused variable 'x' [-Wunused-variable]\n\t\"quoted\" \\ "
        "path\n";
    std::string out;
    while (out.size() < size) out += text;
    out.resize(size);
    return out;
}

}  // namespace tavrin::bench
