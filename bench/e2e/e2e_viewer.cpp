// The side-by-side benchmark's viewer: libvncclient asking for Tight at
// quality level 5, the same for every server. Its own process, so its CPU
// is not counted against a server and its JPEG symbols stay apart.
//
//   qrd_e2e_viewer PORT
//
// Prints "first MS" once updates have drawn every pixel of the framebuffer
// (milliseconds from the viewer's request), then keeps taking updates, asking again after each
// one. Each line "count" on standard input is answered with the number of
// updates so far. Ends at the end of its input or when the server hangs up.

#include <poll.h>
#include <rfb/rfbclient.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
long g_updates = 0;
// Which pixels the updates so far have drawn, until the first full frame.
std::vector<std::uint8_t> g_drawn;
std::size_t g_drawn_count = 0;
bool g_full = false;

void on_rect(rfbClient* c, int x, int y, int w, int h) {
  if (g_full) return;
  if (g_drawn.empty()) g_drawn.assign(std::size_t(c->width) * c->height, 0);
  for (int row = std::max(y, 0); row < std::min(y + h, c->height); ++row) {
    for (int col = std::max(x, 0); col < std::min(x + w, c->width); ++col) {
      std::uint8_t& p = g_drawn[std::size_t(row) * c->width + col];
      g_drawn_count += p == 0;
      p = 1;
    }
  }
}

// A server may first send updates that draw nothing or part of the screen
// (a cursor shape, a size); the first frame is the one that completes it.
void on_update_done(rfbClient* c) {
  ++g_updates;
  if (!g_full && g_drawn_count == std::size_t(c->width) * c->height) {
    g_full = true;
    g_drawn = {};
  }
}
void quiet(const char*, ...) {}

// A command from standard input; false at its end.
bool read_command(std::string& line) {
  line.clear();
  char c;
  while (read(0, &c, 1) == 1) {
    if (c == '\n') return true;
    line += c;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qrd_e2e_viewer PORT\n");
    return 2;
  }
  rfbClientLog = quiet;
  rfbClientErr = quiet;
  rfbClient* c = rfbGetClient(8, 3, 4);
  c->appData.encodingsString = "tight";
  c->appData.qualityLevel = 5;
  c->appData.enableJPEG = TRUE;
  c->GotFrameBufferUpdate = on_rect;
  c->FinishedFrameBufferUpdate = on_update_done;
  free(c->serverHost);
  c->serverHost = strdup("127.0.0.1");
  c->serverPort = std::atoi(argv[1]);
  // rfbInitClient ends with the viewer's first, non-incremental request.
  if (!rfbInitClient(c, nullptr, nullptr)) {
    std::printf("fail\n");
    return 1;
  }
  const auto asked = Clock::now();
  while (!g_full) {
    const int n = WaitForMessage(c, 100000);
    if (n < 0 || (n > 0 && !HandleRFBServerMessage(c))) {
      std::printf("fail\n");
      return 1;
    }
  }
  std::printf("first %.3f\n", std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
  std::fflush(stdout);

  // libvncclient asks for the next incremental update after each one.
  for (;;) {
    // Bytes the library has read ahead are not seen by poll.
    if (c->buffered > 0) {
      if (!HandleRFBServerMessage(c)) break;
      continue;
    }
    pollfd fds[2] = {{c->sock, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0) break;
    if (fds[0].revents != 0 && !HandleRFBServerMessage(c)) break;
    if (fds[1].revents != 0) {
      std::string line;
      if (!read_command(line)) break;
      if (line == "count") {
        std::printf("%ld\n", g_updates);
        std::fflush(stdout);
      }
    }
  }
  free(c->frameBuffer);
  c->frameBuffer = nullptr;
  rfbClientCleanup(c);
  return 0;
}
