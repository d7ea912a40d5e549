#pragma once
// The relay link: one WebSocket connection to the relay after "welcome".
// Two tasks own the socket: the reader turns incoming messages into
// `LinkEvent`s, the writer writes `LinkCommand`s from any producer and keeps
// the connection alive with pings. The WebSocket client stays behind this
// header so another one can sit under it on another platform.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/flavor.h"
#include "protocol/json.h"
#include "util/queue.h"
#include "util/result.h"
#include "util/runtime.h"
#include "util/timings.h"

namespace qrd {

using Bytes = std::vector<std::uint8_t>;

// Longest text message the reader forwards; longer ones are dropped.
inline constexpr std::size_t kMaxTextFrame = 131072;
// Largest incoming message and frame the connection accepts at all.
inline constexpr std::size_t kMaxIncomingMessage = 1048576;
// Outgoing items: a full queue blocks the stream thread, so the screen stream
// never runs ahead of the connection.
inline constexpr std::size_t kOutgoingCapacity = 16;
inline constexpr std::size_t kEventCapacity = 64;
inline constexpr std::uint16_t kIdleCloseCode = 1000;
inline constexpr const char* kIdleCloseReason = "idle";

// One item of the outgoing queue.
struct LinkCommand {
  struct Text {
    std::string text;
  };
  struct Binary {
    Bytes bytes;
  };
  // Write a close frame and stop writing.
  struct Close {
    std::uint16_t code = 0;
    std::string reason;
  };
  std::variant<Text, Binary, Close> value;

  static LinkCommand text(std::string t) { return {Text{std::move(t)}}; }
  static LinkCommand binary(Bytes b) { return {Binary{std::move(b)}}; }
  static LinkCommand close(std::uint16_t code, std::string reason) {
    return {Close{code, std::move(reason)}};
  }
};

// Why a link ended.
struct LinkClose {
  // The relay sent a close frame (1005 and no reason when it had no status).
  struct ByPeer {
    std::uint16_t code = 0;
    std::string reason;
    bool operator==(const ByPeer&) const = default;
  };
  // No pong arrived between two keep-alive ticks.
  struct PingTimeout {
    bool operator==(const PingTimeout&) const = default;
  };
  // Writing one message did not finish in time.
  struct WriteTimeout {
    bool operator==(const WriteTimeout&) const = default;
  };
  // The connection failed, or ended without a close frame.
  struct Io {
    std::string text;
    bool operator==(const Io&) const = default;
  };
  std::variant<ByPeer, PingTimeout, WriteTimeout, Io> value;

  LinkClose(ByPeer v) : value(std::move(v)) {}
  LinkClose(PingTimeout v) : value(v) {}
  LinkClose(WriteTimeout v) : value(v) {}
  LinkClose(Io v) : value(std::move(v)) {}

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const LinkClose&) const = default;
};

// One item of the event queue.
struct LinkEvent {
  // A control message: a JSON object whose "t" is a string.
  struct Message {
    Json json;
  };
  struct Binary {
    Bytes bytes;
  };
  // The link has ended.
  struct End {
    LinkClose close;
  };
  std::variant<Message, Binary, End> value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&value);
  }
};

// A received close frame's status and reason.
struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

// The code and reason of a received close message: 1005 and an empty reason
// when it carried no status.
LinkClose::ByPeer close_frame_code(const std::optional<CloseFrame>& frame);

// A text as the log shows it: in double quotes, with quote, backslash and the
// C0 and C1 control characters escaped.
std::string debug_quoted(std::string_view s);

// The session task's handle of one running link; owned by the session task
// alone. Dropping it queues a close 1000 "idle" when there is room, aborts the
// reader at once and the writer after `writer_abort_after`; nothing waits.
class RelayLink {
 public:
  RelayLink() = default;
  RelayLink(RelayLink&&) noexcept = default;
  RelayLink& operator=(RelayLink&& other) noexcept;
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;
  ~RelayLink();

  // Clone it for every other producer (stream thread, clipboard watcher, ...).
  Sender<LinkCommand> command_tx;
  Receiver<LinkEvent> event_rx;
  rt::Task reader;
  rt::Task writer;

  // The drop, done now; the handle is empty afterwards.
  void drop();

 private:
  friend struct LinkStarter;
  Millis writer_abort_after_ = Timings{}.writer_abort_after;
  std::function<void()> release_reader_;
};

// Why one connect attempt failed.
struct WelcomeError {
  // Building the request, connecting, TLS, the upgrade or sending hello failed.
  struct Connect {
    std::string text;
  };
  struct NoWelcomeInTime {};
  struct ClosedBeforeWelcome {
    LinkClose close;
  };
  struct BadWelcome {};
  std::variant<Connect, NoWelcomeInTime, ClosedBeforeWelcome, BadWelcome> value;

  WelcomeError(Connect v) : value(std::move(v)) {}
  WelcomeError(NoWelcomeInTime v) : value(v) {}
  WelcomeError(ClosedBeforeWelcome v) : value(std::move(v)) {}
  WelcomeError(BadWelcome v) : value(v) {}

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  // "closed before welcome", "bad welcome", ...; a Connect shows its own text.
  std::string text() const;
};

struct OpenedLink {
  RelayLink link;
  Json welcome;  // the whole "welcome" object
};

// One connect attempt within `timings.welcome_deadline`: the WebSocket to
// `repeater_url` (wss; ws only under Flavor::Local), `hello` as one text
// message, the wait for "welcome", then the running link. The caller may
// abandon it at any moment; the link tasks start only in the last step.
asio::awaitable<Result<OpenedLink, WelcomeError>> open_link(std::string repeater_url, Json hello,
                                                            Flavor flavor, Timings timings = {});

}  // namespace qrd
