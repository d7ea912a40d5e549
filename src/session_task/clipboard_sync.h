#pragma once
// Keeps the clipboard text in step with the viewer during a session whose
// permissions allow it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "link/link.h"
#include "util/runtime.h"
#include "util/timings.h"

namespace qrd {

// The longest text sent in "clipboard.update" and accepted from "clipboard.set".
inline constexpr std::size_t MAX_CLIPBOARD_TEXT = 65536;

// The text last known to both sides, so a text received from the viewer is not
// sent back and an unchanged clipboard is not sent again. Shared by the watcher
// and the session task; the mutex is never held across a wait.
struct ClipboardState {
  std::mutex mutex;
  std::optional<std::string> last_text;
  // Counts the starts and the ends of applying "clipboard.set" (odd while one
  // is being written): a read that overlapped one may hold the text from
  // before it and is not a local change.
  std::uint64_t set_marks = 0;
};

// The watcher of one session; dropping it aborts the watcher task.
class ClipboardWatch {
 public:
  ClipboardWatch(std::shared_ptr<ClipboardState> state, rt::Task task)
      : state_(std::move(state)), task_(std::move(task)) {}
  ClipboardWatch(ClipboardWatch&&) noexcept = default;
  ClipboardWatch& operator=(ClipboardWatch&&) noexcept = default;
  ~ClipboardWatch() { task_.abort(); }
  const std::shared_ptr<ClipboardState>& state() const { return state_; }

 private:
  std::shared_ptr<ClipboardState> state_;
  rt::Task task_;
};

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t limit);

// Reads the clipboard once (its text is not sent), then watches it.
asio::awaitable<ClipboardWatch> start_clipboard_sync(Sender<LinkCommand> link, Millis poll);

// Once per `poll`: reads the clipboard and sends its text when it changed.
// Ends when a send on the link fails.
asio::awaitable<void> clipboard_watch_task(std::shared_ptr<ClipboardState> state, Sender<LinkCommand> link,
                                           Millis poll);

// "clipboard.set": remembered first, then written, so the watcher sends nothing back.
asio::awaitable<void> apply_clipboard_set(std::shared_ptr<ClipboardState> state, std::string text);

}  // namespace qrd
