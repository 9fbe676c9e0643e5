#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop-app/internal/platform/directory_chooser.h"
#include "desktop-app/internal/platform/opener.h"
#include "desktop-app/internal/shell/access.h"
#include "desktop-app/internal/shell/call_threads.h"
#include "desktop-app/internal/shell/file_tree.h"
#include "desktop-app/internal/shell/launch_page.h"
#include "desktop-app/internal/shell/registry.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timeutil.h"

namespace larkspindle::shell {

class WsSession;
class HttpSession;

inline constexpr int kDefaultPort = 17870;
// See Options::max_unproven_connections and first_request_limit.
inline constexpr size_t kMaxUnprovenConnections = 128;
inline constexpr std::chrono::milliseconds kFirstRequestLimit{5000};
// How long a connection that has shown its session may stay idle between
// requests.
inline constexpr std::chrono::seconds kIdleConnectionLimit{60};
// After a failed accept for want of descriptors, the next one waits this
// long, doubling up to the most (as Go's net/http does).
inline constexpr std::chrono::milliseconds kAcceptRetryFirst{5};
inline constexpr std::chrono::milliseconds kAcceptRetryMost{1000};
// A page's WebSocket, under its session's base ("/s/<prefix>/__shell/ws").
inline constexpr const char* kSocketPath = "__shell/ws";
// The first message of every page connection ({"type":"page-loaded"}).
inline constexpr const char* kPageLoadedMessage = "page-loaded";
inline constexpr const char* kContentSecurityPolicy = "default-src 'self'";
// A shell method the page calls besides the bound ones.
inline constexpr const char* kToggleMaximiseMethod = "WindowToggleMaximise";
// The page tells the shell which theme it shows ("dark" or "light").
inline constexpr const char* kSetThemeMethod = "WindowSetTheme";

struct Colour {
  int r = 0, g = 0, b = 0, a = 0;
};

struct MacTitleBar {
  bool title_bar_appears_transparent = false;
  bool hide_title = false;
  bool hide_title_bar = false;
  bool full_size_content = false;
  bool use_toolbar = false;
  bool hide_toolbar_separator = false;
};

// What a native window would be made with. Here the window is the user's
// browser, so these stay data the shell keeps for whoever asks.
struct WindowOptions {
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool hide_on_close = false;
  Colour background;
  MacTitleBar mac;
};

// The calls the rest of the program makes into the running shell. The
// lifecycle callbacks receive it; it stays valid for the life of the process.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Ends after shut-down has run.
  virtual base::ContextPtr Context() const = 0;
  // Sends {"event":name,"payload":payload} to every connected page; never
  // blocks. Dropped when no page is connected.
  virtual void EmitEvent(const std::string& name, const base::Json& payload) = 0;
  virtual base::Result<std::string> OpenDirectoryDialog(const platform::DirectoryDialogOptions& options) = 0;
  // Brings the UI up: when no page is connected, a fresh launch URL is
  // printed and (unless the browser is not to be opened) opened through a
  // launch page.
  virtual void Show() = 0;
  // Ends the event loop; shut-down runs after it.
  virtual void Quit() = 0;
};
using RuntimePtr = std::shared_ptr<Runtime>;
using LifecycleFunc = std::function<void(const RuntimePtr&)>;

struct Options {
  WindowOptions window;
  // The files served as the page's root.
  FileTree assets;
  // The bound methods; nothing else is callable but the shell's own.
  std::shared_ptr<const MethodRegistry> bound;
  LifecycleFunc on_startup;
  LifecycleFunc on_dom_ready;
  LifecycleFunc on_shutdown;

  // 0: any free port. A port in use moves on to the next one.
  int port = kDefaultPort;
  bool open_browser = true;
  // SIGINT and SIGTERM quit (the program sets this; tests do not).
  bool handle_signals = false;
  // The window's own maximise toggle, when there is a window; called from
  // the page's WindowToggleMaximise besides the kept flag.
  std::function<void()> toggle_maximise;
  // The theme the page shows, from the page's WindowSetTheme ("dark" or
  // "light"; anything else is refused before it gets here).
  std::function<void(const std::string&)> set_theme;
  // Receives the launch line (without a newline); default: stdout, flushed.
  std::function<void(const std::string&)> print_line;
  // Default: the system opener and zenity.
  std::shared_ptr<platform::Opener> opener;
  // Where the launch pages handed to the browser are written (LaunchPages),
  // and where when that directory is refused; neither: the browser cannot
  // be opened. Pages a killed run left in either are removed at the start.
  std::string launch_page_dir;
  std::string launch_page_fallback_dir;
  std::shared_ptr<platform::DirectoryChooser> chooser;
  std::chrono::steady_clock::duration launch_code_lifetime = std::chrono::minutes(2);
  std::shared_ptr<base::Clock> clock;

  // Connections that have not yet shown a session (a request under a
  // session's prefix with its cookie, or a launch code redeemed): at most
  // this many at once (a new one closes the oldest), and each gets this long
  // for its first request. Any local user can open such connections.
  size_t max_unproven_connections = kMaxUnprovenConnections;
  std::chrono::milliseconds first_request_limit = kFirstRequestLimit;
};

// The loopback shell: serves the UI on 127.0.0.1 to the browser that holds
// the session cookie, under that session's secret base "/s/<prefix>/",
// carries bound calls, events and the page-loaded message over one WebSocket
// per page, and runs the lifecycle callbacks around its main queue.
class Shell final : public Runtime, public std::enable_shared_from_this<Shell> {
 public:
  static std::shared_ptr<Shell> New(Options options);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Listens, prints the launch line, opens the browser, starts start-up on a
  // thread of its own and runs the main queue until Quit; then, once
  // start-up has returned (so that shut-down sees all it started), runs
  // shut-down, closes every connection and returns. Fails, having run
  // nothing, when no port can be listened on. Runs once.
  base::Error Run();

  base::ContextPtr Context() const override { return ctx_; }
  void EmitEvent(const std::string& name, const base::Json& payload) override;
  base::Result<std::string> OpenDirectoryDialog(const platform::DirectoryDialogOptions& options) override;
  void Show() override;
  void Quit() override;
  // A fresh launch URL printed and (unless the browser is not to be opened)
  // opened, whether or not a page is connected; nothing before Run listens.
  void AnnounceLaunch();

  // The listening port once Run has bound it; 0 before.
  int Port() const { return port_.load(); }
  // "http://127.0.0.1:<port>/?launch=<fresh code>".
  std::string NewLaunchURL();
  // Opens launch_url, one of this shell's, in the system browser: the opener
  // gets the file:// URL of a launch page that sends the browser on, never
  // the launch URL itself. The page goes once the code is used or expired,
  // and at the latest when Run ends.
  base::Error OpenInBrowser(const std::string& launch_url);
  size_t ConnectedPages() const;
  // The maximise toggle the page asked for (no window here to change).
  bool Maximised() const { return maximised_.load(); }
  const WindowOptions& Window() const { return options_.window; }

  // Internal: used by the connection objects.
  struct Impl;

 private:
  explicit Shell(Options options);
  void PostMain(std::function<void()> task);
  // Prints the launch line of url and, unless the browser is not to be
  // opened, opens it there.
  void Announce(const std::string& url);

  Options options_;
  std::unique_ptr<AccessGate> gate_;
  LaunchPages launch_pages_;
  CallThreads calls_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::atomic<int> port_{0};
  std::atomic<bool> maximised_{false};
  std::atomic<bool> ran_{false};

  mutable std::mutex main_mu_;
  std::condition_variable main_cv_;
  std::deque<std::function<void()>> main_queue_;
  bool quit_ = false;
  bool startup_done_ = false;

  std::shared_ptr<Impl> impl_;
  friend struct Impl;
  friend class WsSession;
  friend class HttpSession;
};

}  // namespace larkspindle::shell
