/*
 * Exercises the system clipboard against real X selection owners: xclip as a foreign program, and
 * a second clipboard object in the same process. Text is written on one side and read on the
 * other, in both directions. Programs started in the background take ownership at an unknown
 * moment, so those reads are polled for about a second.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "clipboard/clipboard.h"
#include "support/support.h"
#include "support/xvfb.h"

namespace qrd {
namespace {

class X11ClipboardTest : public ::testing::Test {
 protected:
  test::Xvfb x;
};

TEST_F(X11ClipboardTest, ReadsWhatAnotherProgramCopied) {
  auto cb = open_system_clipboard();
  EXPECT_EQ(cb->read_text().error(), ClipboardError::NoText);  // nobody owns it yet
  ASSERT_EQ(test::sh("printf 'שלום, world' | xclip -selection clipboard -i -loops 1 &"), 0);
  std::optional<std::string> got;
  for (int i = 0; i < 50 && !got; ++i) {
    if (auto r = cb->read_text(); r.ok()) got = *r;
    else usleep(20000);
  }
  EXPECT_EQ(got, "שלום, world");
}

TEST_F(X11ClipboardTest, WrittenTextIsServedToOtherPrograms) {
  auto cb = open_system_clipboard();
  ASSERT_TRUE(cb->write_text("from the viewer ✓").ok());
  // This thread is blocked while xclip asks for the text, so the clipboard has to answer without
  // another call from the test.
  EXPECT_EQ(test::sh_output("timeout 5 xclip -selection clipboard -o -t UTF8_STRING"), "from the viewer ✓");
  EXPECT_EQ(test::sh_output("timeout 5 xclip -selection clipboard -o -t TARGETS"), "TARGETS\nUTF8_STRING\n");
  EXPECT_EQ(*cb->read_text(), "from the viewer ✓");
  // Another program takes the clipboard over: we read its text, not ours.
  ASSERT_EQ(test::sh("printf 'newer' | xclip -selection clipboard -i -loops 1 &"), 0);
  std::string got;
  // Until xclip takes over, a read may still return the old text, so the loop waits for the new
  // value and not merely for success.
  for (int i = 0; i < 50 && got != "newer"; ++i) {
    if (auto r = cb->read_text(); r.ok()) got = *r;
    usleep(20000);
  }
  EXPECT_EQ(got, "newer");
}

TEST_F(X11ClipboardTest, TwoClipboardsSeeEachOther) {
  auto a = open_system_clipboard();
  auto b = open_system_clipboard();
  std::string big(200000, 'x');  // past one request: served and read whole
  // One odd byte in the uniform text makes a misplaced or repeated piece visible.
  big[5] = 'y';
  ASSERT_TRUE(a->write_text(big).ok());
  auto r = b->read_text();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), big.size());
  EXPECT_EQ(*r, big);
  // The explicit length of 8 keeps the embedded NUL and what follows; the reader is expected to
  // get only the part before it.
  ASSERT_TRUE(b->write_text(std::string("cut\0here", 8)).ok());
  auto cut = a->read_text();
  ASSERT_TRUE(cut.ok()) << "the read of the other clipboard's text failed";
  EXPECT_EQ(*cut, "cut");
}

TEST(NoDisplayClipboardTest, FailsWithoutADisplay) {
  const char* old = getenv("DISPLAY");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("DISPLAY", ":987654", 1);
  auto cb = open_system_clipboard();
  // Opening still yields an object without a display; the failure appears in each operation.
  EXPECT_EQ(cb->read_text().error(), ClipboardError::Unavailable);
  EXPECT_FALSE(cb->write_text("x").ok());
  if (old) setenv("DISPLAY", saved.c_str(), 1);
  else unsetenv("DISPLAY");
}

}  // namespace
}  // namespace qrd
