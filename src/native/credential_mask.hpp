// Masking credentials in free text.
//
// An error may quote what it choked on: a request with its authorization
// value, a list of call metadata, a URL with a password or a token in its
// query. Such a text reaches a log line only after this pass. The pass knows
// nothing about where the text came from, so it errs on the side of masking.
#pragma once

#include <string>
#include <string_view>

namespace vantorel::native {

// `text` with these parts replaced by kRedactionMask ("***"):
// - the user information and the query of every URL ("scheme://...", masked
//   as UrlRedactor does);
// - the value after every name that is a credential's: a name (quoted or
//   not, any case) one of whose words, split at '_' and '-', is
//   "authorization", "token", "password", "passwd", "secret", "credential",
//   "credentials", "pat" or "apikey", or that holds the words "api" "key" in a
//   row ("authorization_value", "access_token", "x-api-key"), followed by ':'
//   or '=' (or ',' after a quoted name, as in a ("name", "value") pair). A
//   quoted value is masked up to its closing quote; a bare one up to the end
//   of the line or the first of , ; & ) ] } > or a quote, blanks included, so
//   that "Key abc" or "Bearer abc" goes whole;
// - the token after every "Bearer " (any case).
std::string mask_credentials(std::string_view text);

}  // namespace vantorel::native
