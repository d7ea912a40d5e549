// The stream thread on a real X server, seen by real VNC viewers through the
// queue-to-TCP bridge: the X11 capturer and input player end to end.

// gtest before Xlib: Xlib defines None as a macro.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "stream/testing/stream_bridge.h"
#include "support/support.h"
#include "support/xvfb.h"

namespace qrd {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 640, kHeight = 480;
constexpr unsigned long kBackground = 0x2050A0;
constexpr unsigned long kRed = 0xE01010;
constexpr unsigned long kGreen = 0x10C040;

// libvncclient leaks a decompressor of its own; in sanitizer builds of the
// viewers that is the peer's leak, not ours.
constexpr const char* kPeerAsanOptions = "detect_leaks=0";

struct Rgb {
  int r = 0, g = 0, b = 0;
};

testing::AssertionResult near(Rgb got, unsigned long want) {
  const Rgb w{int(want >> 16 & 0xFF), int(want >> 8 & 0xFF), int(want & 0xFF)};
  // JPEG rectangles and the snapshot's own JPEG file lose a little.
  const int tol = 24;
  if (std::abs(got.r - w.r) <= tol && std::abs(got.g - w.g) <= tol && std::abs(got.b - w.b) <= tol) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "got " << got.r << "," << got.g << "," << got.b << " want " << w.r << ","
                                     << w.g << "," << w.b;
}

// An image as a viewer saved it: 8-bit RGB rows.
struct Image {
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;
  Rgb at(int x, int y) const {
    const auto* p = &rgb[(std::size_t(y) * w + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

Image read_ppm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  Image img;
  int max = 0;
  in >> magic >> img.w >> img.h >> max;
  in.get();
  img.rgb.resize(std::size_t(img.w) * img.h * 3);
  in.read(reinterpret_cast<char*>(img.rgb.data()), std::streamsize(img.rgb.size()));
  if (magic != "P6" || !in) return {};
  return img;
}

Image read_jpeg(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), {});
  Image img;
  tjhandle tj = tjInitDecompress();
  int sub = 0, space = 0;
  if (!data.empty() && tjDecompressHeader3(tj, data.data(), data.size(), &img.w, &img.h, &sub, &space) == 0) {
    img.rgb.resize(std::size_t(img.w) * img.h * 3);
    if (tjDecompress2(tj, data.data(), data.size(), img.rgb.data(), img.w, 0, img.h, TJPF_RGB, 0) != 0) img = {};
  }
  tjDestroy(tj);
  return img;
}

// A full-screen X client that paints the screen and records the input it gets.
class ScreenClient {
 public:
  ScreenClient() : d_(XOpenDisplay(nullptr)) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = kBackground;
    attrs.event_mask =
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput,
                       CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XMapRaised(d_, w_);
    XEvent ev;
    do XNextEvent(d_, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    gc_ = XCreateGC(d_, w_, 0, nullptr);
    // Loads the keymap now, before any session, as a running program has.
    KeySym ks = NoSymbol;
    XKeyEvent probe{};
    probe.type = KeyPress;
    probe.display = d_;
    probe.keycode = XKeysymToKeycode(d_, XK_a);
    char text[8];
    XLookupString(&probe, text, sizeof text, &ks, nullptr);
    XSync(d_, False);
  }
  ~ScreenClient() {
    XFreeGC(d_, gc_);
    XCloseDisplay(d_);
  }

  void fill(int x, int y, int w, int h, unsigned long colour) {
    XSetForeground(d_, gc_, colour);
    XFillRectangle(d_, w_, gc_, x, y, unsigned(w), unsigned(h));
    XSync(d_, False);
  }

  struct Seen {
    int type;
    unsigned long code;  // keysym or button
    int x, y;
  };

  // Locks or unlocks modifiers of the keyboard (Caps Lock, NumLock).
  void lock(unsigned mods, bool on) {
    XkbLockModifiers(d_, XkbUseCoreKbd, mods, on ? mods : 0);
    XSync(d_, False);
  }
  unsigned num_lock_mask() { return XkbKeysymToModifiers(d_, XK_Num_Lock); }
  // Locks a keyboard group; the group in effect after.
  int lock_group(unsigned group) {
    XkbLockGroup(d_, XkbUseCoreKbd, group);
    XSync(d_, False);
    XkbStateRec st{};
    XkbGetState(d_, XkbUseCoreKbd, &st);
    return st.group;
  }

  // Every event (motion included) until `done` holds for what came, or the
  // deadline passes; a client's MappingNotify is handled as programs do.
  std::vector<Seen> collect(const std::function<bool(const std::vector<Seen>&)>& done, Millis limit) {
    std::vector<Seen> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(out) && std::chrono::steady_clock::now() < deadline) {
      read_into(out);
      std::this_thread::sleep_for(2ms);
    }
    return out;
  }
  std::vector<Seen> collect_for(Millis d) {
    return collect([](const std::vector<Seen>&) { return false; }, d);
  }

  // Events until `count` have come or two seconds have passed.
  std::vector<Seen> take(std::size_t count) {
    std::vector<Seen> out;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      read_into(out);
      std::erase_if(out, [](const Seen& e) { return e.type == MotionNotify; });
      std::this_thread::sleep_for(5ms);
    }
    return out;
  }

 private:
  void read_into(std::vector<Seen>& out) {
    XSync(d_, False);
    while (XPending(d_)) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
      } else if (ev.type == KeyPress || ev.type == KeyRelease) {
        KeySym ks = NoSymbol;
        char text[8];
        XLookupString(&ev.xkey, text, sizeof text, &ks, nullptr);
        out.push_back({ev.type, ks, 0, 0});
      } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
        out.push_back({ev.type, ev.xbutton.button, ev.xbutton.x_root, ev.xbutton.y_root});
      } else if (ev.type == MotionNotify) {
        out.push_back({ev.type, ev.xmotion.state, ev.xmotion.x_root, ev.xmotion.y_root});
      }
    }
  }

  Display* d_;
  Window w_;
  GC gc_;
};

// The libvncclient viewer in its own process, one command line and one
// answer line at a time, so the test can draw between its updates.
class Viewer {
 public:
  explicit Viewer(std::uint16_t port) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      const std::string p = std::to_string(port);
      ::setenv("ASAN_OPTIONS", kPeerAsanOptions, 1);
      ::execl(QRD_VNC_DRIVER, QRD_VNC_DRIVER, "--port", p.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
  }
  ~Viewer() {
    if (in_) std::fclose(in_);  // end of commands: the driver hangs up
    if (out_) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  std::string ask(const std::string& command) {
    tell(command);
    return answer();
  }
  // A command whose answer is read later, with answer().
  void tell(const std::string& command) {
    if (!in_) return;
    std::fprintf(in_, "%s\n", command.c_str());
    std::fflush(in_);
  }
  std::string answer() {
    if (!in_ || !out_) return "fail";
    char line[256];
    if (!std::fgets(line, sizeof line, out_)) return "fail";
    std::string answer(line);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }
  Rgb at(int x, int y) {
    std::istringstream in(ask("pixel " + std::to_string(x) + " " + std::to_string(y)));
    Rgb c{-1, -1, -1};
    in >> c.r >> c.g >> c.b;
    return c;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

class StreamX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = StreamTcpBridge::open({});
    ASSERT_TRUE(opened.ok()) << opened.error();
    bridge_ = std::move(*opened);
    screen_.fill(100, 100, 200, 150, kRed);
  }

  test::Xvfb xvfb_{kWidth, kHeight};
  ScreenClient screen_;
  std::unique_ptr<StreamTcpBridge> bridge_;
};

TEST_F(StreamX11Test, TheCheckerAndVncsnapshotSeeTheScreen) {
  test::TempDir dir;
  const std::string ppm = (dir.path() / "checker.ppm").string();
  const std::string port = std::to_string(bridge_->port());
  ASSERT_EQ(test::sh(std::string("ASAN_OPTIONS=") + kPeerAsanOptions + " " + QRD_VNC_CHECKER + " --port " + port + " --encodings tight --out " + ppm), 0);
  const Image seen = read_ppm(ppm);
  ASSERT_EQ(seen.w, kWidth);
  ASSERT_EQ(seen.h, kHeight);
  EXPECT_TRUE(near(seen.at(200, 175), kRed));
  EXPECT_TRUE(near(seen.at(20, 20), kBackground));
  EXPECT_TRUE(near(seen.at(600, 400), kBackground));

  // vncsnapshot takes a display number: the port less 5900.
  const std::string jpg = (dir.path() / "snap.jpg").string();
  const std::string display = std::to_string(bridge_->port() - 5900);
  ASSERT_EQ(test::sh("vncsnapshot -quiet -quality 100 127.0.0.1:" + display + " " + jpg), 0);
  const Image snap = read_jpeg(jpg);
  ASSERT_EQ(snap.w, kWidth);
  ASSERT_EQ(snap.h, kHeight);
  EXPECT_TRUE(near(snap.at(200, 175), kRed));
  EXPECT_TRUE(near(snap.at(600, 400), kBackground));
  EXPECT_EQ(bridge_->connections(), 2);
  EXPECT_TRUE(bridge_->ends().empty());  // the viewers hung up; the streams were stopped
}

TEST_F(StreamX11Test, AChangeReachesTheNextUpdateAndInputReachesAClient) {
  Viewer viewer(bridge_->port());
  ASSERT_EQ(viewer.ask("update"), "ok 640 480");
  EXPECT_TRUE(near(viewer.at(200, 175), kRed));
  EXPECT_TRUE(near(viewer.at(450, 300), kBackground));

  screen_.fill(400, 250, 100, 100, kGreen);
  ASSERT_EQ(viewer.ask("update"), "ok 640 480");
  EXPECT_TRUE(near(viewer.at(450, 300), kGreen));
  EXPECT_TRUE(near(viewer.at(200, 175), kRed));

  for (const char* input : {"key 61 1", "key 61 0", "pointer 50 60 1", "pointer 50 60 0"}) {
    EXPECT_EQ(viewer.ask(input), "ok");
  }
  const auto seen = screen_.take(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].type, KeyPress);
  EXPECT_EQ(seen[0].code, unsigned('a'));
  EXPECT_EQ(seen[1].type, KeyRelease);
  EXPECT_EQ(seen[2].type, ButtonPress);
  EXPECT_EQ(seen[2].code, 1u);
  EXPECT_EQ(seen[2].x, 50);
  EXPECT_EQ(seen[2].y, 60);
  EXPECT_EQ(seen[3].type, ButtonRelease);
}

// What a client reads from a key press, as the character it stands for: the
// keysyms of the Latin-1, Unicode, euro and Hebrew ranges as their
// characters, keypad digits as U+E000 + digit, modifiers and the rest as 0.
char32_t char_of(unsigned long ks) {
  if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF)) return char32_t(ks);
  if (ks >= 0x01000100 && ks <= 0x0110FFFF) return char32_t(ks - 0x01000000);
  if (ks == XK_EuroSign) return U'€';
  if (ks >= 0x0CE0 && ks <= 0x0CFA) return char32_t(ks - 0x0710);
  if (ks >= XK_KP_0 && ks <= XK_KP_9) return char32_t(0xE000 + (ks - XK_KP_0));
  return 0;
}

// The keysym a viewer sends for a character (the inverse of char_of).
std::uint32_t keysym_of(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  if (c == U'€') return 0x20AC;
  if (c >= 0x05D0 && c <= 0x05EA) return c + 0x0710;
  if (c >= 0xE000 && c <= 0xE009) return XK_KP_0 + (c - 0xE000);
  return 0x01000000 + c;
}

// The characters a client typed into: its key presses, read as above.
std::u32string typed(const std::vector<ScreenClient::Seen>& seen) {
  std::u32string out;
  for (const auto& e : seen) {
    if (e.type == KeyPress) {
      if (const char32_t c = char_of(e.code)) out.push_back(c);
    }
  }
  return out;
}

std::string show(const std::u32string& s) {
  std::ostringstream os;
  for (char32_t c : s) os << std::hex << unsigned(c) << ' ';
  return os.str();
}

// Types text as a viewer on a US keyboard does: Shift held around capitals
// and the shifted symbols, every other character pressed as itself.
void type(Viewer& viewer, const std::u32string& text) {
  static const std::u32string kShifted = U"~!@#$%^&*()_+{}|:\"<>?";
  auto key = [&](std::uint32_t ks, bool down) {
    std::ostringstream cmd;
    cmd << "key " << std::hex << ks << " " << (down ? 1 : 0);
    EXPECT_EQ(viewer.ask(cmd.str()), "ok");
  };
  for (char32_t c : text) {
    const bool shift = (c >= U'A' && c <= U'Z') || kShifted.find(c) != std::u32string::npos;
    if (shift) key(XK_Shift_L, true);
    key(keysym_of(c), true);
    key(keysym_of(c), false);
    if (shift) key(XK_Shift_L, false);
  }
}

// Mixed text with keypad digits at the end (U+E000 + digit).
const std::u32string kMixed = U"aZ1 Hello, World! ~`!@#$%^&*()_+-=[]{};':\",./<>?\\| שלום € 😀 éÉ 42"
                              U"\uE000\uE001\uE007\uE009";

struct LockCase {
  const char* name;
  bool caps, num;
  bool hebrew_group = false;  // a US and Hebrew keyboard, the Hebrew group locked
};

class StreamTypingTest : public StreamX11Test, public ::testing::WithParamInterface<LockCase> {};

TEST_P(StreamTypingTest, TextArrivesAsTypedWhateverTheLocalLocks) {
  const LockCase& c = GetParam();
  if (c.hebrew_group) {
    ASSERT_EQ(test::sh("setxkbmap -layout us,il"), 0);
    ASSERT_EQ(screen_.lock_group(1), 1);
  }
  screen_.lock(LockMask, c.caps);
  screen_.lock(screen_.num_lock_mask(), c.num);
  Viewer viewer(bridge_->port());
  ASSERT_EQ(viewer.ask("update"), "ok 640 480");
  type(viewer, kMixed);
  const auto seen = screen_.collect([](const auto& s) { return typed(s).size() >= kMixed.size(); }, 10s);
  EXPECT_EQ(typed(seen), kMixed) << show(typed(seen));
}

INSTANTIATE_TEST_SUITE_P(Locks, StreamTypingTest,
                         ::testing::Values(LockCase{"Neither", false, false}, LockCase{"CapsLock", true, false},
                                           LockCase{"NumLock", false, true}, LockCase{"Both", true, true},
                                           LockCase{"HebrewGroupAndCapsLock", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamX11Test, TwoThousandCharactersAtTheViewersPaceLoseNothing) {
  screen_.lock(LockMask, true);
  const std::u32string alphabet = U"abcxyzABCXYZ0189 .,;!?@()€éשלוםאבג😀🙂ß";
  std::u32string text;
  std::uint32_t r = 12345;
  for (int i = 0; i < 2000; ++i) {
    r = r * 1103515245 + 12345;
    text.push_back(alphabet[(r >> 16) % alphabet.size()]);
  }
  Viewer viewer(bridge_->port());
  ASSERT_EQ(viewer.ask("update"), "ok 640 480");
  type(viewer, text);
  const auto seen = screen_.collect([&](const auto& s) { return typed(s).size() >= text.size(); }, 30s);
  const std::u32string got = typed(seen);
  ASSERT_EQ(got.size(), text.size()) << show(got.substr(0, 200)) << "\n" << show(text.substr(0, 200));
  for (std::size_t i = 0; i < text.size(); ++i) ASSERT_EQ(got[i], text[i]) << "character " << i;
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST_F(StreamX11Test, StopBehindAFloodReleasesHeldInputThenNothingMore) {
  Viewer viewer(bridge_->port());
  ASSERT_EQ(viewer.ask("update"), "ok 640 480");
  const long rss_before = peak_rss_kib();
  ASSERT_EQ(viewer.ask("key ffe1 1"), "ok");  // Shift_L held
  ASSERT_EQ(viewer.ask("pointer 20 20 1"), "ok");
  viewer.tell("flood 3000 1");
  // The flood reaches the client, the button held throughout.
  auto moved = [](const std::vector<ScreenClient::Seen>& s) {
    return std::count_if(s.begin(), s.end(), [](auto& e) { return e.type == MotionNotify && (e.code & Button1Mask); }) > 50;
  };
  ASSERT_TRUE(moved(screen_.collect(moved, 10s)));
  ASSERT_TRUE(bridge_->stop_stream());

  auto released = [](const std::vector<ScreenClient::Seen>& s) {
    const bool key = std::any_of(s.begin(), s.end(), [](auto& e) { return e.type == KeyRelease && e.code == XK_Shift_L; });
    const bool button = std::any_of(s.begin(), s.end(), [](auto& e) { return e.type == ButtonRelease && e.code == 1; });
    return key && button;
  };
  const auto after = screen_.collect(released, 10s);
  EXPECT_TRUE(released(after));
  viewer.answer();  // the flood ends when the stream hangs up
  screen_.collect_for(1s);  // a generous settle for what was already on its way
  const auto late = screen_.collect_for(2s);
  EXPECT_TRUE(late.empty()) << late.size() << " events after the releases";
  EXPECT_LT(peak_rss_kib() - rss_before, long(kMaxQueuedViewerBytes / 1024) * 2);
}

}  // namespace
}  // namespace qrd
