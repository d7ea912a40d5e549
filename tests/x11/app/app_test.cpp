// The program's shell side under Xvfb with openbox and xcompmgr: the command
// table as the pages call it, the banner in a session, closing and exiting
// while busy. Statuses that the redeem flow or a session would set are set
// straight through the Manager.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "app/app.h"
#include "app/banner.h"
#include "protocol/json.h"
#include "ui/shell/harness.h"

namespace qrd::test {
namespace {

const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment(1920, 1040));

constexpr const char* kIdle =
    R"({"state":"idle","notice":null,"locked_until":null,"missing":{"screen_recording":false,"accessibility":false,"full_disk_access":false}})";

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    app::EXIT_DEFERRED = false;
  }

  // The program's own wiring, with `timings` registered for the exit wait.
  shell::App build(Timings timings = {}) {
    auto ctx = app::build_context_thread();
    if (!ctx) throw std::runtime_error(ctx.error());
    shell::Builder b;
    b.setup([timings](shell::App& a) {
       app::app_setup(a);
       (void)a.manage(timings);
     })
        .on_window_event(app::on_window_event)
        .invoke_handler(app::invoke_handler);
    auto built = b.build(std::move(*ctx));
    if (!built) throw std::runtime_error(built.error());
    return *built;
  }

  static Manager manager(const shell::App& a) { return *a.try_state<Manager>(); }

  // A command called from a window's page: the answer as JSON text, or
  // "rejected: " and the error value.
  static std::string invoke(const shell::App& a, const std::string& label, const std::string& call) {
    const std::string out = page_call(a, label,
                                      "try { return JSON.stringify(await window.__SHELL__.core.invoke(" + call +
                                          ")); } catch (e) { return 'rejected: ' + JSON.stringify(e); }");
    auto j = parse_json(out);
    return j && j->is_string() ? j->get<std::string>() : out;
  }

  // Runs script in the main page that counts status events.
  static void count_events(const shell::App& a, const std::string& label) {
    page_call(a, label, "window.events = []; await window.__SHELL__.event.listen('status', (e) => events.push(e.payload)); return 1");
  }
  static std::string events(const shell::App& a, const std::string& label) {
    return page_call(a, label, "return events");
  }

  static bool minimized(const shell::App& a) {
    return on_main(a, [&] {
      auto w = a.get_window("main");
      auto m = w ? w->is_minimized() : Result<bool, shell::ShellError>(make_err(std::string("gone")));
      return m.ok() && *m;
    });
  }

  TempDir home_;
};

TEST_F(AppTest, CommandsAnswerAsTheTable) {
  auto app = build();
  run_with(app, app::on_run_event, [](shell::App& a) {
    ASSERT_TRUE(page_ready(a, "main"));
    EXPECT_NE(sh_output("xdotool search --name '^Vextora Support v0.1.4$'"), "");
    struct Case {
      const char* call;
      const char* answer;
    };
    const Case cases[] = {
        {"'status'", kIdle},
        {"'flavor'", R"("prod")"},
        {"'stop'", "null"},
        {"'request_permissions'", "null"},
        {"'request_full_disk_access'", "null"},
        {"'drag_banner'", "null"},
        {"'collapse_banner', { collapsed: true }", "false"},
        {"'Status'", R"(rejected: "command Status not found")"},
        {"'status '", R"(rejected: "command status  not found")"},
        {"'collapse_banner'", R"(rejected: "invalid args `collapsed` for command `collapse_banner`: a boolean is required")"},
        {"'collapse_banner', { collapsed: 'yes' }",
         R"(rejected: "invalid args `collapsed` for command `collapse_banner`: a boolean is required")"},
        {"'redeem', {}", R"(rejected: "invalid args `code` for command `redeem`: a text is required")"},
    };
    for (const auto& c : cases) EXPECT_EQ(invoke(a, "main", c.call), c.answer) << c.call;
    // stop while idle changed nothing.
    EXPECT_EQ(invoke(a, "main", "'status'"), kIdle);
    a.exit(0);
  });
}

TEST_F(AppTest, RefreshPermissionsEmitsOnlyWhileIdle) {
  auto app = build();
  run_with(app, app::on_run_event, [](shell::App& a) {
    ASSERT_TRUE(page_ready(a, "main"));
    const Manager m = manager(a);
    m.set_status(Idle{"stopped", 4000000000u, Missing{true, true, true}});
    count_events(a, "main");
    EXPECT_EQ(invoke(a, "main", "'refresh_permissions'"), "null");
    const std::string refreshed =
        R"({"state":"idle","notice":"stopped","locked_until":4000000000,"missing":{"screen_recording":false,"accessibility":false,"full_disk_access":false}})";
    // The page itself also refreshes when its window gains focus: look at the last event.
    auto last = [&] { return page_call(a, "main", "return JSON.stringify(events[events.length - 1])"); };
    EXPECT_TRUE(eventually([&] { return last() == to_wire(Json(refreshed)); })) << events(a, "main");

    m.set_status(Connecting{"Dana"});
    ASSERT_TRUE(eventually([&] { return events(a, "main").find("connecting") != std::string::npos; }));
    count_events(a, "main");
    EXPECT_EQ(invoke(a, "main", "'refresh_permissions'"), "null");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(events(a, "main"), "[]");
    EXPECT_EQ(invoke(a, "main", "'status'"), R"({"state":"connecting","staff_name":"Dana"})");
    a.exit(0);
  });
}

TEST_F(AppTest, BannerOpensWherePlacedCollapsesDragsAndCloses) {
  auto app = build();
  run_with(app, app::on_run_event, [](shell::App& a) {
    ASSERT_TRUE(page_ready(a, "main"));
    const Manager m = manager(a);
    const std::string banner = "^Vextora Support$";
    auto at = [&](int x, int y, int w, int h) {
      return eventually([&] {
        auto g = x_geometry(banner);
        return g && g->x == x && g->y == y && g->width == w && g->height == h;
      });
    };
    auto where = [&] { return sh_output("xdotool search --name '" + banner + "' getwindowgeometry"); };

    m.set_status(InSession{"Dana"});
    ASSERT_TRUE(at(670, 8, 580, 56)) << where();
    ASSERT_TRUE(page_ready(a, "banner"));
    EXPECT_TRUE(eventually([&] { return page_call(a, "banner", "return document.getElementById('text').textContent.includes('Dana')") == "true"; }));

    // A second session status leaves the banner where it was moved.
    on_main(a, [&] { return a.get_window("banner")->set_position({300, 400}).ok(); });
    ASSERT_TRUE(at(300, 400, 580, 56)) << where();
    m.set_status(InSession{"Dana"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(at(300, 400, 580, 56)) << where();

    // Collapsing a floating banner keeps its top; at the default top it goes to the edge.
    EXPECT_EQ(invoke(a, "banner", "'collapse_banner', { collapsed: true }"), "true");
    EXPECT_TRUE(at(550, 400, 80, 30)) << where();
    on_main(a, [&] { return a.get_window("banner")->set_position({920, 9}).ok(); });
    ASSERT_TRUE(at(920, 9, 80, 30)) << where();
    EXPECT_EQ(invoke(a, "banner", "'collapse_banner', { collapsed: true }"), "false");
    EXPECT_TRUE(at(920, 0, 80, 30)) << where();

    // The page's tab: a press and a move of more than 4 pixels drags the window.
    page_call(a, "banner", "document.getElementById('bar').hidden = true; document.getElementById('show').hidden = false; return 1");
    sh("xdotool mousemove 960 15 mousedown 1 sleep 0.2 mousemove 970 25 sleep 0.2 mousemove 1060 215 sleep 0.2 "
       "mousemove 1160 415 sleep 0.3 mouseup 1");
    EXPECT_TRUE(eventually([&] {
      auto g = x_geometry(banner);
      return g && g->x > 950 && g->y > 100;
    })) << where();

    EXPECT_EQ(invoke(a, "banner", "'collapse_banner', { collapsed: false }"), "true");
    m.set_status(Idle{});
    EXPECT_TRUE(eventually([&] { return on_main(a, [&] { return !a.get_window("banner").has_value(); }); }));
    EXPECT_EQ(sh_output("xdotool search --onlyvisible --name '" + banner + "'"), "");
    a.exit(0);
  });
}

// The banner by real keyboard and pointer under the window manager: it does
// not take the focus when it opens, takes it when clicked, and its tab
// expands the bar by Enter and by the first click after a drag.
TEST_F(AppTest, BannerTakesFocusOnlyWhenGivenAndItsTabExpandsByKeyAndAfterADrag) {
  auto app = build();
  run_with(app, app::on_run_event, [](shell::App& a) {
    ASSERT_TRUE(page_ready(a, "main"));
    const std::string banner = "^Vextora Support$";
    auto where = [&] { return sh_output("xdotool search --name '" + banner + "' getwindowgeometry"); };
    auto active = [] { return sh_output("xdotool getactivewindow getwindowname 2>/dev/null"); };
    auto bar_shown = [&](bool shown) {
      return eventually([&] {
        return page_call(a, "banner", "return [$('bar').hidden, $('show').hidden]") ==
               (shown ? "[false,true]" : "[true,false]");
      });
    };
    // Clicks the centre of a banner element, placed from the window's origin.
    auto click = [&](const char* id) {
      auto g = x_geometry(banner);
      ASSERT_TRUE(g) << where();
      const std::string r = page_call(
          a, "banner",
          std::string("const r = document.getElementById('") + id +
              "').getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]");
      auto xy = parse_json(r);
      ASSERT_TRUE(xy && xy->is_array() && xy->size() == 2) << r;
      sh("xdotool mousemove " + std::to_string(g->x + (*xy)[0].get<int>()) + " " +
         std::to_string(g->y + (*xy)[1].get<int>()) + " click 1");
    };

    on_main(a, [&] { return a.get_window("main")->set_focus().ok(); });
    ASSERT_TRUE(eventually([&] { return active().starts_with("Vextora Support v0.1.4"); })) << active();
    manager(a).set_status(InSession{"Dana"});
    ASSERT_TRUE(eventually([&] {
      auto g = x_geometry(banner);
      return g && g->width == 580;
    })) << where();
    ASSERT_TRUE(page_ready(a, "banner"));
    page_call(a, "banner", "window.$ = (id) => document.getElementById(id); return 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(active().starts_with("Vextora Support v0.1.4")) << active();

    // A click on the arrow folds the bar and gives the banner the focus;
    // Tab reaches the tab and Enter expands the bar.
    click("hide");
    ASSERT_TRUE(bar_shown(false));
    EXPECT_TRUE(eventually([&] { return active() == "Vextora Support\n"; })) << active();
    sh("xdotool key Tab sleep 0.2 key Return");
    EXPECT_TRUE(bar_shown(true)) << page_call(a, "banner", "return document.activeElement.id");

    // Dragged away and clicked once, the tab expands the bar.
    click("hide");
    ASSERT_TRUE(bar_shown(false));
    ASSERT_TRUE(eventually([&] {
      auto g = x_geometry(banner);
      return g && g->width == 80;
    })) << where();
    auto g = x_geometry(banner);
    ASSERT_TRUE(g);
    const int x = g->x + 40;
    const int y = g->y + 15;
    sh("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1 sleep 0.2 mousemove " +
       std::to_string(x + 10) + " " + std::to_string(y + 10) + " sleep 0.2 mousemove " + std::to_string(x + 100) +
       " " + std::to_string(y + 200) + " sleep 0.2 mousemove " + std::to_string(x + 200) + " " +
       std::to_string(y + 400) + " sleep 0.3 mouseup 1");
    ASSERT_TRUE(eventually([&] {
      auto moved = x_geometry(banner);
      return moved && moved->y > 100;
    })) << where();
    EXPECT_EQ(page_call(a, "banner", "return $('bar').hidden"), "true");
    click("show");
    EXPECT_TRUE(bar_shown(true)) << where();
    a.exit(0);
  });
}

TEST_F(AppTest, ClosingTheMainWindowWhileBusyMinimisesIt) {
  auto app = build();
  const int code = run_with(app, app::on_run_event, [this](shell::App& a) {
    ASSERT_TRUE(page_ready(a, "main"));
    const Manager m = manager(a);
    m.set_status(Online{"Dana"});
    on_main(a, [&] { return a.get_window("main")->close().ok(); });
    EXPECT_TRUE(eventually([&] { return minimized(a); }));
    EXPECT_TRUE(on_main(a, [&] { return a.get_window("main").has_value(); }));
    EXPECT_EQ(invoke(a, "main", "'status'"), R"({"state":"online","staff_name":"Dana"})");
    // Back to idle brings the window back; closing it then ends the program.
    m.set_status(Idle{});
    EXPECT_TRUE(eventually([&] { return !minimized(a); }));
    on_main(a, [&] { return a.get_window("main")->close().ok(); });
  });
  EXPECT_EQ(code, 0);
}

// Runs the app, sets `Redeeming`, sends it SIGTERM, and calls `then`; answers
// the exit code and how long the program ran after the signal.
template <class F>
std::pair<int, std::chrono::milliseconds> exit_while_redeeming(shell::App& app, F then) {
  Clock::time_point signalled{};
  const int code = run_with(app, app::on_run_event, [&](shell::App& a) {
    ASSERT_TRUE(page_ready(a, "main"));
    a.try_state<Manager>()->set_status(Redeeming{});
    signalled = Clock::now();
    ::kill(::getpid(), SIGTERM);
    EXPECT_TRUE(eventually([] { return app::EXIT_DEFERRED.load(); }));
    then(a);
  });
  return {code, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled)};
}

TEST_F(AppTest, ExitWhileRedeemingWaitsForIdle) {
  Timings t;
  t.exit_wait = std::chrono::seconds(60);
  t.exit_poll = std::chrono::milliseconds(500);
  auto app = build(t);
  auto [code, ran] = exit_while_redeeming(app, [this](shell::App& a) {
    on_main(a, [&] { return a.get_window("main")->minimize().ok(); });
    ASSERT_TRUE(eventually([&] { return minimized(a); }));
    a.try_state<Manager>()->set_status(Idle{});
    // An exit is pending: idle does not bring the window back.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(minimized(a));
  });
  EXPECT_EQ(code, 0);
  EXPECT_LT(ran, std::chrono::seconds(30));
}

TEST_F(AppTest, SecondExitRequestEndsAtOnce) {
  Timings t;
  t.exit_wait = std::chrono::seconds(60);
  auto app = build(t);
  auto [code, ran] = exit_while_redeeming(app, [](shell::App&) { ::kill(::getpid(), SIGTERM); });
  EXPECT_EQ(code, 0);
  EXPECT_LT(ran, std::chrono::seconds(30));
}

TEST_F(AppTest, ExitWhileRedeemingEndsAfterThreeSecondsByDefault) {
  auto app = build();
  auto [code, ran] = exit_while_redeeming(app, [](shell::App&) {});
  EXPECT_EQ(code, 0);
  EXPECT_GE(ran, std::chrono::milliseconds(2900));
}

TEST(ProgramTest, StartsWithTheCodeEntryPage) {
  TempDir home;
  const std::string exe = std::string(QRD_APP_EXE);
  const std::string shot = (home.path() / "shot.png").string();
  const std::string env = "XDG_CONFIG_HOME=" + (home.path() / "c").string() + " XDG_DATA_HOME=" + (home.path() / "d").string();
  sh(env + " " + exe + " > " + (home.path() / "log").string() + " 2>&1 & echo $! > " + (home.path() / "pid").string());
  // A loaded machine may take a while to map the window; look again until it shows.
  ASSERT_TRUE(eventually(
      [&] { return !sh_output("xdotool search --onlyvisible --name '^Vextora Support v0.1.4$' 2>/dev/null | head -1").empty(); },
      std::chrono::seconds(60)))
      << sh_output("cat " + (home.path() / "log").string());
  // The page has drawn when the green connect button shows.
  std::string pid = sh_output("cat " + (home.path() / "pid").string());
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  EXPECT_TRUE(eventually([&] {
    sh("import -window root " + shot);
    const std::string green = sh_output("convert " + shot + " -fuzz 4% -fill black +opaque '#298041' -fill white -opaque '#298041' -format '%[fx:mean]' info: 2>/dev/null");
    return !green.empty() && std::atof(green.c_str()) > 0.0005;
  })) << sh_output("cat " + (home.path() / "log").string());
  const std::string xprop = sh_output("xprop -id $(xdotool search --name '^Vextora Support v0.1.4$' | head -1) WM_NAME");
  EXPECT_NE(xprop.find("\"Vextora Support v0.1.4\""), std::string::npos) << xprop;
  EXPECT_EQ(sh("kill -TERM " + pid + "; for i in $(seq 100); do kill -0 " + pid + " 2>/dev/null || exit 0; sleep 0.1; done; exit 1"), 0);
}

}  // namespace
}  // namespace qrd::test
