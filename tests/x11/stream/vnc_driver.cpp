// A libvncclient viewer driven line by line, so a test can change the screen
// between its updates and send input. Kept out of the test process: the
// library carries its own JPEG symbols, which must not meet the encoder's.
//
//   qrd_stream_vnc_driver --port N
//
// Commands on standard input, one answer line each on standard output:
//   update            the next FramebufferUpdate ("ok W H"; the first one is
//                     the answer to the connection's own full request)
//   pixel X Y         "R G B" of the framebuffer
//   key KEYSYM DOWN   a KeyEvent ("ok")
//   pointer X Y MASK  a PointerEvent ("ok")
//   flood MS MASK     PointerEvents with MASK as fast as the connection takes
//                     them, for MS milliseconds or until the server hangs up
//                     ("ok N", N the events sent)
// "fail" when the server hung up or an update took more than 10 s.

#include <rfb/rfbclient.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

int g_updates = 0;

void on_update_done(rfbClient*) { ++g_updates; }

bool wait_update(rfbClient* c) {
  const int want = g_updates + 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_updates < want && std::chrono::steady_clock::now() < deadline) {
    const int n = WaitForMessage(c, 100000);
    if (n < 0 || (n > 0 && !HandleRFBServerMessage(c))) return false;
  }
  return g_updates >= want;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--port") != 0) {
    std::fprintf(stderr, "usage: qrd_stream_vnc_driver --port N\n");
    return 2;
  }
  rfbClient* c = rfbGetClient(8, 3, 4);
  c->appData.encodingsString = "tight";
  c->FinishedFrameBufferUpdate = on_update_done;
  free(c->serverHost);
  c->serverHost = strdup("127.0.0.1");
  c->serverPort = std::atoi(argv[2]);
  if (!rfbInitClient(c, nullptr, nullptr)) {
    std::cout << "fail" << std::endl;
    return 1;
  }
  bool first = true;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "update") {
      if (!first) SendIncrementalFramebufferUpdateRequest(c);
      first = false;
      if (wait_update(c)) {
        std::cout << "ok " << c->width << " " << c->height << std::endl;
      } else {
        std::cout << "fail" << std::endl;
      }
    } else if (cmd == "pixel") {
      int x = 0, y = 0;
      in >> x >> y;
      if (x < 0 || y < 0 || x >= c->width || y >= c->height) {
        std::cout << "fail" << std::endl;
        continue;
      }
      std::uint32_t v = 0;
      std::memcpy(&v, c->frameBuffer + (static_cast<std::size_t>(y) * c->width + x) * 4, 4);
      const rfbPixelFormat& f = c->format;
      std::cout << (v >> f.redShift & f.redMax) << " " << (v >> f.greenShift & f.greenMax) << " "
                << (v >> f.blueShift & f.blueMax) << std::endl;
    } else if (cmd == "key") {
      unsigned long keysym = 0;
      int down = 0;
      in >> std::hex >> keysym >> std::dec >> down;
      SendKeyEvent(c, static_cast<std::uint32_t>(keysym), down ? TRUE : FALSE);
      std::cout << "ok" << std::endl;
    } else if (cmd == "pointer") {
      int x = 0, y = 0, mask = 0;
      in >> x >> y >> mask;
      SendPointerEvent(c, x, y, mask);
      std::cout << "ok" << std::endl;
    } else if (cmd == "flood") {
      int ms = 0, mask = 0;
      in >> ms >> mask;
      long sent = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (std::chrono::steady_clock::now() < until) {
        // A sweep across the screen, so every event is a real move.
        if (!SendPointerEvent(c, static_cast<int>(sent % 600) + 10, static_cast<int>(sent / 600 % 400) + 10, mask))
          break;
        ++sent;
      }
      std::cout << "ok " << sent << std::endl;
    } else {
      std::cout << "fail" << std::endl;
    }
  }
  free(c->frameBuffer);  // libvncclient's default allocation, not freed by its cleanup
  c->frameBuffer = nullptr;
  rfbClientCleanup(c);
  return 0;
}
