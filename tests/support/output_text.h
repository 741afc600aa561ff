#pragma once
// Reading a program's output in tests.
#include <string>

namespace testing_support {

// How many times what stands in text, not overlapping.
inline int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace testing_support
