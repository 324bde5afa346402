// Text between the interpreter and native code.
//
// Native code works on UTF-8 bytes; a str may hold what UTF-8 cannot carry
// as it is (lone surrogates), and bytes from outside may not be UTF-8 at
// all. Each direction says what it does with those.
#pragma once

#include "vantorel_protocol/py/kit.hpp"

#include <string>

namespace vantorel::py {

// UTF-8 of a str, unencodable characters escaped; and back, undecodable
// bytes replaced. For text that goes from Python to native code and back.
std::string to_utf8(handle text);
str from_utf8(const std::string &text);

// UTF-8 that keeps lone surrogates (a str decoded from a file-system name or
// from JSON may hold them), and back: the round trip gives the same str.
std::string to_utf8_lossless(handle text);
str from_utf8_lossless(const std::string &text);

}  // namespace vantorel::py
