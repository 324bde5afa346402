// Request ids: random version-4 UUIDs written as 32 lower-case hexadecimal
// digits, the form uuid.uuid4().hex gives, made without the interpreter.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vantorel::native {

// The hexadecimal form of 16 random bytes made into a version-4 UUID.
std::string uuid4_hex(std::array<std::uint8_t, 16> bytes);

// A fresh random one, from the kernel's random source (as os.urandom reads
// it); throws std::system_error when that cannot be read.
std::string random_uuid4_hex();

}  // namespace vantorel::native
