// A table case's name as a test's name, for parameterized tests that CTest runs side by
// side: letters and digits, words joined by underscores.
#pragma once

#include <cctype>
#include <string>

namespace soundcheck::test {

inline std::string case_name(const std::string& name)
{
    std::string out;
    for (const char ch : name) {
        if (std::isalnum(static_cast<unsigned char>(ch)))
            out += ch;
        else if (!out.empty() && out.back() != '_')
            out += '_';
    }
    while (!out.empty() && out.back() == '_')
        out.pop_back();
    return out;
}

}  // namespace soundcheck::test
