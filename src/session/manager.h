#pragma once
// The application state shared by the window shell, the commands and the
// running support session.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "api/api_client.h"
#include "session/lockout.h"
#include "session/status.h"
#include "util/queue.h"
#include "util/result.h"
#include "util/timings.h"

namespace qrd {

// The one state of the process; guarded by `mutex`, which is held only for
// short copies and replacements and never while a callback or a wait runs.
struct SharedState {
  Lockout lockout;
  Status status;
  std::optional<Sender<Unit>> stop_tx;  // the running session's stop queue
};

struct Shared {
  std::mutex mutex;
  SharedState state;
};

using StatusCallback = std::function<void(const Status&)>;

// Cheap to copy: copies share the state, the callback and the HTTP client.
class Manager {
 public:
  // Reads the lockout file in `app_data_dir`; the lock is shown only when it
  // lies strictly in the future.
  static Manager create(Flavor flavor, std::filesystem::path app_data_dir,
                        std::shared_ptr<const StatusCallback> status_callback);
  // The same with a ready client (tests point one at a fake service).
  static Manager create(ApiClient api, std::filesystem::path app_data_dir,
                        std::shared_ptr<const StatusCallback> status_callback);

  // Stores `s` and then, with the mutex released, runs the callback on the
  // calling thread, also when nothing changed.
  void set_status(Status s) const;
  Status status_snapshot() const;
  // Sends one stop message to the running session, if there is one.
  void request_stop() const;

  // The idle status built from a lockout record at `now`.
  static Idle idle_for(const Lockout& l, std::uint64_t now, std::optional<std::string> notice = std::nullopt);

  ApiClient api;
  std::filesystem::path lockout_path;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<const StatusCallback> status_callback;

 private:
  Manager(ApiClient a, std::filesystem::path p, std::shared_ptr<Shared> s,
          std::shared_ptr<const StatusCallback> cb)
      : api(std::move(a)), lockout_path(std::move(p)), shared(std::move(s)), status_callback(std::move(cb)) {}
};

// Polls the status every `poll` until it is idle or `wait` has passed;
// whether it is idle. Blocks the calling thread.
bool wait_until_idle(const Manager& manager, Millis wait, Millis poll);

}  // namespace qrd
