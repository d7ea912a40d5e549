#include "link/link.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/prepend.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <exception>
#include <memory>
#include <random>

#include "link/keepalive.h"
#include "link/relay_url.h"
#include "util/version.h"
#include "log/log.h"
#include "protocol/messages.h"

namespace qrd {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

constexpr std::size_t kWriteBuffer = 131072;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the writer learns of the writes under the WebSocket layer: when the
// close frame it started has gone out completely.
struct WriteWatch {
  int in_flight = 0;
  bool armed = false;    // a close has been started
  bool started = false;  // a write began after that
  std::shared_ptr<Notify> wake;
  bool flushed() const { return armed && started && in_flight == 0; }
};

// The completion of one write under the WebSocket layer. A frame written in
// several pieces starts its next piece inside the inner handler, so nothing is
// in flight after it returns only once the whole frame is out.
template <class H>
struct WriteDone {
  H handler;
  std::shared_ptr<WriteWatch> watch;
  void operator()(error_code ec, std::size_t n) {
    auto w = watch;
    --w->in_flight;
    std::move(handler)(ec, n);
    if (w->flushed() && w->wake) w->wake->notify();
  }
};

}  // namespace
}  // namespace qrd

// The handler keeps what the inner one is associated with (its executor, and
// above all its cancellation slot, through which a write times out).
template <template <class, class> class Associator, class H, class Default>
struct boost::asio::associator<Associator, qrd::WriteDone<H>, Default> {
  using type = typename Associator<H, Default>::type;
  static type get(const qrd::WriteDone<H>& d) noexcept { return Associator<H, Default>::get(d.handler); }
  static auto get(const qrd::WriteDone<H>& d, const Default& c) noexcept {
    return Associator<H, Default>::get(d.handler, c);
  }
};

namespace qrd {
namespace {

// The layer under the WebSocket: passes reads and writes through, counts the
// writes, and ends the connection at once where the library would wait for
// the relay to close TCP (after a close frame either way, or after a protocol
// error): a relay or proxy that keeps TCP open cannot hold the link's end.
template <class Next>
class Watched {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... A>
  explicit Watched(A&&... a) : next_(std::forward<A>(a)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  WriteWatch& watch() { return *watch_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return next_.async_read_some(b, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          ++watch_->in_flight;
          if (watch_->armed) watch_->started = true;
          next_.async_write_some(buffers, WriteDone<decltype(handler)>{std::move(handler), watch_});
        },
        token, b);
  }

  friend void teardown(beast::role_type, Watched& s, error_code& ec) { s.cut(ec); }

  template <class Handler>
  friend void async_teardown(beast::role_type, Watched& s, Handler&& handler) {
    error_code ignored;
    s.cut(ignored);
    asio::post(s.get_executor(), asio::prepend(std::forward<Handler>(handler), error_code{}));
  }

 private:
  void cut(error_code& ec) {
    auto& socket = beast::get_lowest_layer(next_);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }

  Next next_;
  std::shared_ptr<WriteWatch> watch_ = std::make_shared<WriteWatch>();
};

using PlainWs = websocket::stream<Watched<tcp::socket>>;
using TlsWs = websocket::stream<Watched<ssl::stream<tcp::socket>>>;

// One connection and what it needs to live: shared by the attempt and then by
// the reader and the writer, which use it only on the link's strand. The
// socket closes when the last of them lets go.
template <class Ws>
struct Conn {
  ssl::context tls{ssl::context::tls_client};
  tcp::resolver resolver;
  Ws ws;

  explicit Conn(const Strand& strand) : resolver(strand), ws(make(strand)) {}

  tcp::socket& socket() { return beast::get_lowest_layer(ws); }
  WriteWatch& writes() { return ws.next_layer().watch(); }

  // Once the link runs, the reader and the writer each hold one half; the
  // socket closes when both have let go. A pending read is never cancelled
  // (that would fail the whole stream and lose what the writer still has to
  // write): letting go of the reader's half only stops its use of events.
  bool reader_half = false;
  bool writer_half = false;

  // Set by the read side when a close frame arrives: the closing handshake
  // that follows may still fail (a peer that sends more after its close), and
  // the end must then still count as a close by the peer.
  bool close_received = false;
  // The running reader's wake-up: a close frame ends the link before the
  // library has finished its side of the closing handshake.
  std::shared_ptr<Notify> reader_wake;
  // The link's flag, once it runs; cleared by every pong.
  std::shared_ptr<std::atomic<bool>> pong_pending;
  void release_reader() {
    reader_half = false;
    close_if_released();
  }
  void release_writer() {
    writer_half = false;
    close_if_released();
  }

 private:
  void close_if_released() {
    if (reader_half || writer_half) return;
    error_code ignored;
    socket().close(ignored);
  }
  Ws make(const Strand& strand) {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      return Ws(strand, tls);
    } else {
      return Ws(strand);
    }
  }
};

bool cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

// A read that ends the stream without a close frame: a clean TCP end, or one
// without the TLS close alert.
bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

std::optional<CloseFrame> received_close(const websocket::close_reason& r) {
  if (r.code == websocket::close_code::none) return std::nullopt;
  return CloseFrame{static_cast<std::uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
}

bool coin_flip() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1) != 0;
}

// ---------------------------------------------------------------- reader

// One read of the reader, shared with its completion: the reader may stop
// waiting for it (abort, or a close frame) while the library still works.
struct ReadSlot {
  beast::flat_buffer buffer;
  std::optional<std::pair<error_code, std::size_t>> done;
  std::shared_ptr<Notify> wake = Notify::make();
};

template <class Ws>
asio::awaitable<void> link_reader_task(std::shared_ptr<Conn<Ws>> conn, Sender<LinkEvent> events) {
  struct Release {
    Conn<Ws>& c;
    ~Release() {
      c.reader_wake.reset();
      c.release_reader();
    }
  } release{*conn};
  auto slot = std::make_shared<ReadSlot>();
  conn->reader_wake = slot->wake;
  for (;;) {
    slot->buffer.clear();
    slot->done.reset();
    // The read itself is never cancelled (see Conn); an abort ends only the
    // wait for it.
    conn->ws.async_read(slot->buffer, [conn, slot](error_code ec, std::size_t n) {
      slot->done.emplace(ec, n);
      slot->wake->notify();
    });
    while (!slot->done && !conn->close_received) co_await slot->wake->wait_until();
    if (!slot->done) {
      // The relay's close frame: the link has ended. The library answers it
      // and ends the connection by itself.
      LinkEvent ev{LinkEvent::End{close_frame_code(received_close(conn->ws.reason()))}};
      (void)co_await events.send(std::move(ev));
      co_return;
    }
    auto [ec, n] = *slot->done;
    if (ec) {
      std::optional<LinkClose> end;
      if (ec == websocket::error::closed || conn->close_received) {
        end = LinkClose(close_frame_code(received_close(conn->ws.reason())));
      } else if (is_end_of_stream(ec)) {
        end = LinkClose(LinkClose::Io{"ended without a close frame"});
      } else {
        end = LinkClose(LinkClose::Io{ec.message()});
      }
      LinkEvent ev{LinkEvent::End{std::move(*end)}};
      (void)co_await events.send(std::move(ev));
      co_return;
    }
    const auto* data = static_cast<const char*>(slot->buffer.data().data());
    if (conn->ws.got_text()) {
      if (n > kMaxTextFrame) {
        log::link().warn("oversized text frame ignored");
        continue;
      }
      auto json = parse_json(std::string_view(data, n));
      if (!json || !message_type(*json)) {
        log::link().warn("invalid text frame ignored");
        continue;
      }
      LinkEvent ev{LinkEvent::Message{std::move(*json)}};
      if (!co_await events.send(std::move(ev))) co_return;
    } else {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
      LinkEvent ev{LinkEvent::Binary{Bytes(bytes, bytes + n)}};
      if (!co_await events.send(std::move(ev))) co_return;
    }
  }
}

// ---------------------------------------------------------------- writer

struct Outgoing {
  enum class Kind { Ping, Text, Binary } kind;
  std::string text;
  Bytes bytes;
};

template <class Ws>
asio::awaitable<error_code> write_one(std::shared_ptr<Conn<Ws>> conn, Outgoing m) {
  auto& ws = conn->ws;
  if (m.kind == Outgoing::Kind::Ping) {
    auto [ec] = co_await ws.async_ping(websocket::ping_data{}, kTuple);
    co_return ec;
  }
  if (m.kind == Outgoing::Kind::Text) {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(m.text), kTuple);
    co_return ec;
  }
  ws.binary(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(m.bytes), kTuple);
  co_return ec;
}

// Writes the close frame within `limit` and stops there: the relay's answer
// is not waited for, the socket closes once both halves are let go.
template <class Ws>
asio::awaitable<void> close_one(std::shared_ptr<Conn<Ws>> conn, LinkCommand::Close c, Millis limit) {
  // After the relay's own close the library has answered it already.
  if (conn->close_received || !conn->ws.is_open()) co_return;
  struct Closing {
    bool done = false;
    std::shared_ptr<Notify> wake = Notify::make();
  };
  auto closing = std::make_shared<Closing>();
  WriteWatch& writes = conn->writes();
  writes.wake = closing->wake;
  writes.armed = true;
  struct Disarm {
    WriteWatch& w;
    ~Disarm() {
      w.armed = false;
      w.wake.reset();
    }
  } disarm{writes};
  websocket::close_reason reason(static_cast<websocket::close_code>(c.code), c.reason);
  conn->ws.async_close(reason, [conn, closing](error_code) {
    closing->done = true;
    closing->wake->notify();
  });
  const auto deadline = Clock::now() + limit;
  while (!closing->done && !writes.flushed()) {
    if (!co_await closing->wake->wait_until(deadline)) co_return;
  }
}

asio::awaitable<void> wait_for(Millis d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The operation's error, or nothing when `limit` passed first (the operation
// is then cancelled).
asio::awaitable<std::optional<error_code>> within(asio::awaitable<error_code> op, Millis limit) {
  using namespace asio::experimental::awaitable_operators;
  auto timer = wait_for(limit);
  auto race = std::move(op) || std::move(timer);
  std::variant<error_code, std::monostate> r = co_await std::move(race);
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(r);
}

template <class Ws>
asio::awaitable<void> link_writer_task(std::shared_ptr<Conn<Ws>> conn, Receiver<LinkCommand> commands,
                                       Sender<LinkEvent> events, std::shared_ptr<std::atomic<bool>> pong_pending,
                                       Timings t) {
  auto cs = co_await asio::this_coro::cancellation_state;
  struct Release {
    Conn<Ws>& c;
    ~Release() { c.release_writer(); }
  } release{*conn};
  TickGrid grid(Clock::now(), t.keepalive_interval);
  for (;;) {
    std::optional<LinkCommand> cmd;
    bool tick = false;
    if (grid.due(Clock::now())) {
      // A command may be waiting too; neither has priority.
      if (!coin_flip()) {
        if (commands.try_recv(cmd) == RecvStatus::Closed) co_return;
      }
      tick = !cmd;
    } else {
      auto st = co_await commands.recv_until(cmd, grid.next());
      if (st == RecvStatus::Closed) co_return;
      if (st == RecvStatus::Empty) continue;
    }

    Outgoing out;
    if (tick) {
      grid.advance();
      if (keepalive_tick(*pong_pending) == TickAction::PingTimeout) {
        // Let go of the outgoing queue before waiting for room for the end:
        // a producer stuck on a full queue must see the link gone, or it
        // never reads the event queue that would make room.
        commands.close();
        LinkEvent ev{LinkEvent::End{LinkClose::PingTimeout{}}};
        (void)co_await events.send(std::move(ev));
        co_return;
      }
      out.kind = Outgoing::Kind::Ping;
    } else if (auto* text = std::get_if<LinkCommand::Text>(&cmd->value)) {
      out.kind = Outgoing::Kind::Text;
      out.text = std::move(text->text);
    } else if (auto* bin = std::get_if<LinkCommand::Binary>(&cmd->value)) {
      out.kind = Outgoing::Kind::Binary;
      out.bytes = std::move(bin->bytes);
    } else {
      // Producers learn at once that nothing more is written.
      commands.close();
      auto close = std::get<LinkCommand::Close>(std::move(cmd->value));
      co_await close_one(conn, std::move(close), t.close_write_timeout);
      co_return;
    }

    auto op = write_one(conn, std::move(out));
    std::optional<error_code> r = co_await within(std::move(op), t.write_timeout);
    if (cancelled(cs)) co_return;
    if (r && !*r) continue;
    LinkClose end = r ? LinkClose(LinkClose::Io{r->message()}) : LinkClose(LinkClose::WriteTimeout{});
    commands.close();
    LinkEvent ev{LinkEvent::End{std::move(end)}};
    (void)co_await events.send(std::move(ev));
    co_return;
  }
}

asio::awaitable<void> abort_watchdog_task(rt::Task writer, Millis after) {
  co_await rt::sleep_for(after);
  writer.abort();
}

// ---------------------------------------------------------------- connect

using AttemptResult = Result<OpenedLink, WelcomeError>;

// The attempt's deadline: when it passes, everything the attempt waits on is
// torn down so that the wait ends with an error at once.
struct DeadlineState {
  bool done = false;
  bool expired = false;
};

template <class Ws>
void configure(Conn<Ws>& conn) {
  auto& ws = conn.ws;
  ws.control_callback([c = &conn](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) {
      c->close_received = true;
      if (c->reader_wake) c->reader_wake->notify();
    }
    if (kind == websocket::frame_type::pong && c->pong_pending) c->pong_pending->store(false);
  });
  ws.read_message_max(kMaxIncomingMessage);
  ws.write_buffer_bytes(kWriteBuffer);
  ws.auto_fragment(false);
  // Our own deadline and keep-alive govern the connection.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, kUserAgent); }));
}

}  // namespace

struct LinkStarter {
  template <class Ws>
  static RelayLink start(std::shared_ptr<Conn<Ws>> conn, const Strand& strand, const Timings& t) {
    auto [command_tx, command_rx] = make_queue<LinkCommand>(kOutgoingCapacity);
    auto [event_tx, event_rx] = make_queue<LinkEvent>(kEventCapacity);
    auto pong_pending = std::make_shared<std::atomic<bool>>(false);
    conn->pong_pending = pong_pending;
    conn->reader_half = conn->writer_half = true;
    RelayLink link;
    link.writer_abort_after_ = t.writer_abort_after;
    link.release_reader_ = [weak = std::weak_ptr<Conn<Ws>>(conn), strand] {
      asio::post(strand, [weak] {
        if (auto c = weak.lock()) c->release_reader();
      });
    };
    link.command_tx = std::move(command_tx);
    link.event_rx = std::move(event_rx);
    link.reader = rt::spawn(link_reader_task<Ws>(conn, event_tx), strand);
    link.writer =
        rt::spawn(link_writer_task<Ws>(conn, std::move(command_rx), std::move(event_tx), pong_pending, t), strand);
    return link;
  }
};

namespace {

template <class Ws>
asio::awaitable<std::optional<AttemptResult>> attempt(Strand strand, RelayUrl url, std::string hello,
                                                      Timings t) {
  auto conn = std::make_shared<Conn<Ws>>(strand);
  auto dl = std::make_shared<DeadlineState>();
  struct Done {
    DeadlineState& s;
    ~Done() { s.done = true; }
  } done{*dl};
  asio::steady_timer deadline(strand, t.welcome_deadline);
  deadline.async_wait([conn, dl](error_code ec) {
    if (ec || dl->done) return;
    dl->expired = true;
    conn->resolver.cancel();
    error_code ignored;
    conn->socket().close(ignored);
  });
  auto fail = [&](WelcomeError e) -> std::optional<AttemptResult> {
    if (dl->expired) return AttemptResult(Err{WelcomeError(WelcomeError::NoWelcomeInTime{})});
    return AttemptResult(Err{std::move(e)});
  };
  auto connect_error = [&](const error_code& ec) { return fail(WelcomeError::Connect{ec.message()}); };

  auto [rec, endpoints] = co_await conn->resolver.async_resolve(url.host, url.port, kTuple);
  if (rec) co_return connect_error(rec);
  auto [cec, ep] = co_await asio::async_connect(conn->socket(), endpoints, kTuple);
  if (cec) co_return connect_error(cec);
  error_code nec;
  conn->socket().set_option(tcp::no_delay(true), nec);
  if (nec) co_return connect_error(nec);

  if constexpr (std::is_same_v<Ws, TlsWs>) {
    error_code vec;
    conn->ws.next_layer().next_layer().set_verify_mode(ssl::verify_peer, vec);
    if (vec) co_return connect_error(vec);
    conn->tls.set_default_verify_paths(vec);
    if (vec) co_return connect_error(vec);
    SSL* native = conn->ws.next_layer().next_layer().native_handle();
    error_code aec;
    asio::ip::make_address(url.host, aec);
    if (aec) {
      // A host name: name it in the handshake and check the certificate for it.
      SSL_set_tlsext_host_name(native, url.host.c_str());
      SSL_set1_host(native, url.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), url.host.c_str());
    }
    auto [hec] = co_await conn->ws.next_layer().next_layer().async_handshake(ssl::stream_base::client, kTuple);
    if (hec) co_return connect_error(hec);
  }

  configure(*conn);
  auto [wec] = co_await conn->ws.async_handshake(url.host_header, url.target, kTuple);
  if (wec) co_return connect_error(wec);

  conn->ws.text(true);
  auto [sec, sent] = co_await conn->ws.async_write(asio::buffer(hello), kTuple);
  if (sec) co_return connect_error(sec);

  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await conn->ws.async_read(buffer, kTuple);
    if (ec) {
      if (ec == websocket::error::closed || conn->close_received)
        co_return fail(WelcomeError::ClosedBeforeWelcome{close_frame_code(received_close(conn->ws.reason()))});
      if (is_end_of_stream(ec)) co_return fail(WelcomeError::ClosedBeforeWelcome{LinkClose::Io{"ended"}});
      co_return fail(WelcomeError::ClosedBeforeWelcome{LinkClose::Io{ec.message()}});
    }
    if (!conn->ws.got_text()) continue;
    auto json = parse_json(std::string_view(static_cast<const char*>(buffer.data().data()), n));
    if (!json) continue;
    auto type = message_type(*json);
    if (!type) {
      log::link().warn("frame before welcome ignored: {}", "None");
      continue;
    }
    if (*type != "welcome") {
      log::link().warn("frame before welcome ignored: Some({})", debug_quoted(*type));
      continue;
    }
    if (!parse_welcome(*json)) co_return fail(WelcomeError::BadWelcome{});
    dl->done = true;
    deadline.cancel();
    RelayLink link = LinkStarter::start<Ws>(conn, strand, t);
    co_return AttemptResult(OpenedLink{std::move(link), std::move(*json)});
  }
}

template <class Ws>
asio::awaitable<std::optional<AttemptResult>> guarded_attempt(Strand strand, RelayUrl url, std::string hello,
                                                              Timings t) {
  try {
    co_return co_await attempt<Ws>(strand, std::move(url), std::move(hello), t);
  } catch (const std::exception& e) {
    co_return AttemptResult(Err{WelcomeError(WelcomeError::Connect{e.what()})});
  }
}

}  // namespace

std::string debug_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [](unsigned v) {
    std::string h;
    do {
      h.insert(h.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v);
    return h;
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c == 0x7F) out += "\\u{" + hex(c) + "}";
    else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += "\\u{" + hex(static_cast<unsigned char>(s[i + 1])) + "}";
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

LinkClose::ByPeer close_frame_code(const std::optional<CloseFrame>& frame) {
  if (!frame) return {1005, ""};
  return {frame->code, frame->reason};
}

RelayLink& RelayLink::operator=(RelayLink&& other) noexcept {
  if (this != &other) {
    drop();
    command_tx = std::move(other.command_tx);
    event_rx = std::move(other.event_rx);
    reader = std::move(other.reader);
    writer = std::move(other.writer);
    writer_abort_after_ = other.writer_abort_after_;
    release_reader_ = std::move(other.release_reader_);
  }
  return *this;
}

RelayLink::~RelayLink() { drop(); }

void RelayLink::drop() {
  if (command_tx) (void)command_tx.try_send(LinkCommand::close(kIdleCloseCode, kIdleCloseReason));
  if (reader) reader.abort();
  if (release_reader_) release_reader_();
  if (writer) rt::spawn(abort_watchdog_task(writer, writer_abort_after_));
  command_tx.reset();
  event_rx.close();
  reader = rt::Task();
  writer = rt::Task();
  release_reader_ = nullptr;
}

std::string WelcomeError::text() const {
  struct V {
    std::string operator()(const Connect& c) const { return c.text; }
    std::string operator()(const NoWelcomeInTime&) const { return "no welcome in time"; }
    std::string operator()(const ClosedBeforeWelcome&) const { return "closed before welcome"; }
    std::string operator()(const BadWelcome&) const { return "bad welcome"; }
  };
  return std::visit(V{}, value);
}

asio::awaitable<Result<OpenedLink, WelcomeError>> open_link(std::string repeater_url, Json hello, Flavor flavor,
                                                            Timings timings) {
  auto url = parse_relay_url(repeater_url, flavor);
  if (!url) co_return Err{WelcomeError(WelcomeError::Connect{url.error()})};
  Strand strand = asio::make_strand(rt::executor());
  std::string text = to_wire(hello);
  std::optional<AttemptResult> r;
  if (url->tls) {
    auto a = guarded_attempt<TlsWs>(strand, std::move(*url), std::move(text), timings);
    r = co_await asio::co_spawn(strand, std::move(a), asio::use_awaitable);
  } else {
    auto a = guarded_attempt<PlainWs>(strand, std::move(*url), std::move(text), timings);
    r = co_await asio::co_spawn(strand, std::move(a), asio::use_awaitable);
  }
  if (!r) co_return Err{WelcomeError(WelcomeError::Connect{"connect attempt ended"})};
  co_return std::move(*r);
}

}  // namespace qrd
