#include "vantorel_protocol/py/env.hpp"

#include <cctype>
#include <cstdlib>
#include <string>

namespace vantorel::py {

bool env_flag(const char *name, const char *fallback) {
    const char *raw = std::getenv(name);
    std::string value = raw != nullptr ? raw : fallback;
    for (auto &c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return value == "true" || value == "1" || value == "yes";
}

}  // namespace vantorel::py
