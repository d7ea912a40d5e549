// Arbitrary text and limits (the first two bytes) into cut_utf8: the result is
// a prefix of the text within the limit, as long as it can be, and a valid
// text cut this way stays valid.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/unicode.h"
#include "session_task/clipboard_sync.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_cut(std::string_view text, std::size_t limit) {
  const std::string_view cut = qrd::cut_utf8(text, limit);
  check(text.starts_with(cut) && cut.size() <= limit);
  if (text.size() <= limit) check(cut.size() == text.size());
  // At most three continuation bytes are dropped after a character's start.
  if (text.size() > limit) check(cut.size() + 3 >= limit);
  if (qrd::is_valid_utf8(text)) check(qrd::is_valid_utf8(cut));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = std::size_t(data[0]) << 8 | data[1];
  const std::string_view raw(reinterpret_cast<const char*>(data + 2), size - 2);
  check_cut(raw, limit);
  // Clipboard text is always valid UTF-8: the same bytes made valid.
  const std::string valid = qrd::encode_utf8(qrd::decode_utf8(raw));
  check_cut(valid, limit % (valid.size() + 1));
  return 0;
}
