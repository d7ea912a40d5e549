// Arbitrary bytes as a display name: the cleaned text is valid UTF-8, holds no
// control character, at most 128 characters, no white space at either end, and
// cleaning it again changes nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "platform/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qrd;
  const std::string out = sanitize_display_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!is_valid_utf8(out)) std::abort();
  const std::u32string chars = decode_utf8(out);
  if (chars.size() > 128) std::abort();
  for (char32_t c : chars)
    if (is_control_char(c)) std::abort();
  if (!chars.empty() && (is_unicode_space(chars.front()) || is_unicode_space(chars.back()))) std::abort();
  if (sanitize_display_text(out) != out) std::abort();
  return 0;
}
