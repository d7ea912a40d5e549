#pragma once
// Standard base64 (A-Z a-z 0-9 + /) with '=' padding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qrd {

// The number of characters that encode `n` bytes.
constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes the base64_encoded_size(bytes.size()) characters of the encoding to `out`.
void base64_encode_to(std::string_view bytes, char* out);
std::string base64_encode(std::string_view bytes);

// Strict: the length is a multiple of 4, padding is present and canonical, no
// character outside the alphabet (blanks and line breaks included) and the
// unused bits of the last character are zero. Nothing otherwise.
std::optional<std::string> base64_decode(std::string_view text);
// The same into `out`, whose buffer is reused; false (and `out` unspecified)
// when the text is refused.
bool base64_decode_into(std::string_view text, std::string& out);

}  // namespace qrd
