/*
 * Converts between str and UTF-8 std::string through two helpers; the four public functions differ
 * only in the codec error handler they pass.
 */
#include "vantorel_protocol/py/text.hpp"

namespace vantorel::py {

namespace {

std::string encode_utf8(handle text, const char *errors) {
    auto bytes = reinterpret_steal<object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", errors));
    if (!bytes) throw error_already_set();
    // The copy uses the size, not a terminator, so embedded NUL characters survive.
    return std::string(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()));
}

str decode_utf8(const std::string &text, const char *errors) {
    auto decoded = reinterpret_steal<str>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), errors));
    if (!decoded) throw error_already_set();
    return decoded;
}

}  // namespace

std::string to_utf8(handle text) { return encode_utf8(text, "backslashreplace"); }
str from_utf8(const std::string &text) { return decode_utf8(text, "replace"); }
std::string to_utf8_lossless(handle text) { return encode_utf8(text, "surrogatepass"); }
str from_utf8_lossless(const std::string &text) { return decode_utf8(text, "surrogatepass"); }

}  // namespace vantorel::py
