#pragma once
// Our small window shell on GTK 3 and WebKitGTK: windows found by label, pages
// served from the embedded table under app://localhost, the `__SHELL__` bridge
// (commands with replies, events to every page), managed state, run events
// and close requests that can be prevented.
//
// Threads: everything here runs on the thread that called `Builder::build`
// and `App::run` (the main thread), except the members marked "any thread".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "assets/app_config.h"
#include "assets/assets.h"
#include "protocol/json.h"
#include "util/result.h"

namespace qrd::shell {

using ShellError = std::string;

// A monitor's work area in physical pixels and its scale (physical per logical).
struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class App;
struct Core;

// A handle of a window by its label; every operation finds the window again,
// so a handle of a closed window only answers errors.
class Window {
 public:
  const std::string& label() const { return label_; }

  Result<void, ShellError> set_title(std::string_view title) const;
  Result<void, ShellError> set_size(double width, double height) const;  // inner, logical
  Result<void, ShellError> set_position(PhysicalPosition p) const;       // outer
  Result<void, ShellError> close() const;  // asks to close, as the title bar's button does
  Result<void, ShellError> minimize() const;
  Result<void, ShellError> unminimize() const;
  Result<void, ShellError> show() const;
  Result<void, ShellError> set_focus() const;
  Result<void, ShellError> start_dragging() const;  // a system move under the pointer
  Result<void, ShellError> toggle_maximize() const;  // nothing for a fixed-size window
  Result<bool, ShellError> is_minimized() const;
  Result<bool, ShellError> is_visible() const;
  Result<PhysicalPosition, ShellError> outer_position() const;
  Result<PhysicalSize, ShellError> outer_size() const;
  Result<std::optional<Monitor>, ShellError> current_monitor() const;
  Result<std::optional<Monitor>, ShellError> primary_monitor() const;

  // Runs `body` as the body of an async function in the page and hands its
  // awaited value back as JSON text, or the exception's text as the error.
  void call_script(std::string body, std::function<void(Result<std::string, std::string>)> done) const;

  // Made by the shell; pages and handlers receive handles.
  Window(std::shared_ptr<Core> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

 private:
  std::shared_ptr<Core> core_;
  std::string label_;
};

// What a new window looks like. Sizes are logical pixels.
struct WindowBuilder {
  std::string label;
  std::string url = "index.html";  // a page of the table, relative to the origin
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool centered = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focused = true;  // takes the focus when shown; false still lets the user give it
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;

  static WindowBuilder from_config(const WindowConfig& c);
  // Fails when the label is taken or the window cannot be made.
  Result<Window, ShellError> build(const App& app) const;
};

// A close request for a window; `prevent_close` keeps the window open.
struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed };
  Kind kind;
  void prevent_close() { prevented = true; }
  bool prevented = false;
};

// Run events: `ExitRequested` comes when the last window has closed (no code),
// on `App::exit` (with the code), and on SIGTERM, SIGINT or SIGHUP (no code).
struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind;
  std::optional<int> code;
  void prevent_exit() { prevented = true; }
  bool prevented = false;
};

// One answer to a page's command call. Any thread; the first answer counts.
class Responder {
 public:
  void resolve(std::string json) const { send(true, std::move(json)); }
  void reject(std::string json) const { send(false, std::move(json)); }

  // The shell's own rejections.
  void reject_not_found(std::string_view command) const;
  void reject_argument(std::string_view command, std::string_view key, std::string_view why) const;
  void reject_state(std::string_view command, std::string_view key) const;

  explicit Responder(std::function<void(bool, std::string)> f) : f_(std::make_shared<Slot>(std::move(f))) {}

 private:
  struct Slot {
    explicit Slot(std::function<void(bool, std::string)> f) : f(std::move(f)) {}
    // A call that nobody answered still settles the page's promise.
    ~Slot() {
      if (f) f(false, "\"the command gave no answer\"");
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    std::function<void(bool, std::string)> f;
  };
  void send(bool ok, std::string json) const;
  std::shared_ptr<Slot> f_;
};

// A call from a page: the command's name, its arguments (always an object)
// and the calling window.
struct Invoke {
  std::string command;
  Json args;
  std::string window_label;
};

using InvokeHandler = std::function<void(App&, const Invoke&, const Responder&)>;
using SetupHook = std::function<void(App&)>;
using WindowEventHandler = std::function<void(App&, const Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;
using AssetServer = std::function<std::optional<assets::Asset>(std::string_view path)>;

// What the shell is told about the application before it is built.
struct Context {
  const AppConfig* config = nullptr;
  AssetServer assets;  // answers the paths of app://localhost
  std::string bridge_script;  // run in every page before its own scripts
  // Where the web view keeps its data (local storage among it); both windows share it.
  std::filesystem::path data_dir;
};

// The shell's generated scripts: the bridge object and the drag-region handler.
std::string bridge_script();

// A handle of the running application; copies share it.
class App {
 public:
  std::optional<Window> get_window(std::string_view label) const;

  // Sends `payload_json` as event `name` to every page of every window. Any thread.
  void emit(std::string_view name, std::string payload_json) const;
  // Runs `f` on the main thread: at once when called there, else queued. Any
  // thread; false when it could not be queued.
  bool run_on_main_thread(std::function<void()> f) const;
  // Asks the application to exit with `code` (an exit request). Any thread.
  void exit(int code) const;

  // Managed state by type: the first registration stays.
  template <class T>
  bool manage(T value) const {
    return manage_any(typeid(T), std::make_shared<T>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_any(typeid(T)));
  }

  // The main loop: creates the configured windows, runs the setup hook, then
  // serves events until an exit goes ahead; answers the exit code.
  int run(RunEventHandler on_run_event);

  const Context& context() const;

 private:
  friend class Builder;
  friend class Window;
  friend struct WindowBuilder;
  friend struct Core;
  explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  bool manage_any(std::type_index t, std::shared_ptr<void> v) const;
  std::shared_ptr<void> state_any(std::type_index t) const;
  std::shared_ptr<Core> core_;
};

class Builder {
 public:
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(InvokeHandler handler);
  // Opens the display and the web context; fails without a display.
  Result<App, ShellError> build(Context context);

 private:
  SetupHook setup_;
  WindowEventHandler window_event_;
  InvokeHandler invoke_;
};

// Folders of the XDG layout: $XDG_CONFIG_HOME (else ~/.config) and
// $XDG_DATA_HOME (else ~/.local/share). Fail when no home can be found.
Result<std::filesystem::path, ShellError> config_dir();
Result<std::filesystem::path, ShellError> data_dir();

}  // namespace qrd::shell
