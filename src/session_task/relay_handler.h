#pragma once
// What the agent does with each control message from the relay while online:
// starting, running and ending a support session, and the in-session requests.

#include <memory>
#include <optional>
#include <string>

#include "api/api_client.h"
#include "files/files.h"
#include "link/link.h"
#include "protocol/json.h"
#include "session/manager.h"
#include "session_task/clipboard_sync.h"
#include "stream/stream.h"
#include "util/queue.h"
#include "util/timings.h"

namespace qrd {

// How the session task is built; tests shrink the durations and supply a fake
// capturer and injector to the stream thread.
struct SessionDeps {
  Timings timings;
  StreamDeps stream;
};

// The running session of one link; owned by the session task.
struct ActiveSession {
  std::string session_uid;  // exactly as received
  std::optional<StreamHandle> stream;
  FileTransfer files;
  SessionPermissions permissions;
  std::optional<ClipboardWatch> clipboard_sync;

  ActiveSession(std::string uid, StreamHandle s, FileTransfer f, SessionPermissions p,
                std::optional<ClipboardWatch> c);
  ActiveSession(ActiveSession&&) noexcept = default;
  ActiveSession& operator=(ActiveSession&&) noexcept = default;
  // In this order: the stream (which sends Stop), the files (closed: a part
  // file deleted, a running operation cancelled), the watcher.
  ~ActiveSession();
};

// Everything that belongs to one online link.
struct OnlineState {
  OnlineState(const Manager& manager, std::string desktop_token, RelayLink link, bool enabled,
              const SessionDeps& deps);
  OnlineState(const OnlineState&) = delete;
  OnlineState& operator=(const OnlineState&) = delete;
  // In this order: the file results queue, the link, the session, the stream ends.
  ~OnlineState();

  std::optional<ActiveSession> active_session;
  std::optional<std::pair<Sender<Json>, Receiver<Json>>> file_results;
  std::optional<RelayLink> relay_link;
  std::optional<std::pair<Sender<StreamEnd>, Receiver<StreamEnd>>> stream_ends;
  const Manager& manager;
  std::string desktop_token;
  bool enabled = true;
  const SessionDeps& deps;

  Sender<LinkCommand>& command_tx() { return relay_link->command_tx; }
};

enum class HandlerResult { Continue, Ended };

// One inbound control message, to its end; replies are queued before it returns.
asio::awaitable<HandlerResult> handle_relay_message(Json message, OnlineState& online);

// Queues one control message, waiting for room; a closed queue drops it.
asio::awaitable<void> send_to_relay(Sender<LinkCommand>& link, const Json& message);

// Ends the active session without telling the relay: closes its file transfer,
// stops its stream thread, drops it. Returns whether there was one.
bool end_active_session(OnlineState& online);

}  // namespace qrd
