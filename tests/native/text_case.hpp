// The parameter of table-driven tests of functions from text to text: the
// input and what the function is to make of it. Failures print the input.
#pragma once

#include <ostream>
#include <string>

namespace vantorel::testing {

struct TextCase {
    std::string text;
    std::string expected;
};

inline void PrintTo(const TextCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

}  // namespace vantorel::testing
