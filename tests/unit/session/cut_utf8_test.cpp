// Cutting clipboard text on a character boundary.

#include <gtest/gtest.h>

#include "session_task/clipboard_sync.h"

namespace qrd {
namespace {

TEST(CutUtf8Test, EndsOnACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC", grin = "\xF0\x9F\x98\x80";
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"ab" + euro, 5, "ab" + euro},  // fits whole
      {"ab" + euro, 4, "ab"},         // three-byte character cut after its first two bytes
      {"ab" + euro, 3, "ab"},
      {"a" + grin, 4, "a"},           // four-byte character
      {grin + grin, 7, grin},         // three continuation bytes to drop
      {grin + grin, 5, grin},
      {grin, 0, ""},
      {std::string(65535, 'a') + grin, MAX_CLIPBOARD_TEXT, std::string(65535, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_utf8(c.text, c.limit), c.want) << c.text.size() << " to " << c.limit;
}

}  // namespace
}  // namespace qrd
