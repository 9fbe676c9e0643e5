#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-app/internal/health/health.h"
#include "desktop-app/internal/logging/redactor.h"
#include "desktop-app/internal/processutil/supervised_child.h"
#include "desktop-app/internal/tunnel/client.h"
#include "desktop-app/internal/tunnel/flavour.h"
#include "desktop-app/internal/tunnel/locator.h"
#include "desktop-app/internal/tunnel/status.h"
#include "desktop-app/internal/tunnel/store.h"
#include "desktop-app/internal/tunnel/revocable.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timeutil.h"

namespace larkspindle::tunnel {

// Lines a manager keeps.
inline constexpr std::size_t kMaxLogLines = 300;

// Makes sure the downloaded cloudflared resource is in place before a start
// (the runtime manager's EnsureTunnel). It may download and runs without the
// manager's lock.
using TunnelBinaryPreparer = std::function<base::Error(const base::ContextPtr& ctx)>;
using health::PublicHealthProber;

struct ManagerOptions {
  // Application root: the resource roots cloudflared is looked for in.
  std::string app_root;
  // Empty: no runtime preparation before a start.
  TunnelBinaryPreparer prepare_tunnel;
  // The shared redactor; a fresh one for $HOME when empty.
  std::shared_ptr<const logging::Redactor> redactor;
  // Which of the shell's tunnels this is: its store, label and messages.
  Flavour flavour = RegularFlavour();

  // The tunnel service; NewClient() when empty.
  std::optional<Client> client;
  // health::ProbePublicHealth when empty.
  PublicHealthProber probe_public_health;
  // The desktop configuration directory; settings::ConfigDir() when empty,
  // and the application root when that cannot be determined.
  std::optional<std::string> config_dir;
  // Time stamps of log lines, health checks and starts.
  std::shared_ptr<base::Clock> clock;
};

// Manager supervises one managed tunnel: it redeems configuration codes,
// runs cloudflared as a child process for the saved binding, keeps and
// classifies its output and exit, probes the public health and reports all
// of it as a Status. It never restarts cloudflared on its own.
//
// The cloudflared process, its output lines and its exit belong to a
// processutil::SupervisedChild; this manager decides what they mean. One
// mutex guards the rest of the state; it is never held while a child is
// spawned, stopped or waited for, or while the network is used. A second
// mutex orders whole starts and stops, so two starts for the same binding
// run one after the other and the second finds the first's process.
class Manager : public Revocable {
 public:
  explicit Manager(ManagerOptions options);
  // Told of every exit of cloudflared that nobody asked for, with its run
  // and the status's message for it; on the exit waiter's thread, after the
  // status shows the exit.
  using ExitObserver = std::function<void(uint64_t run, const std::string& why)>;
  void SetExitObserver(ExitObserver observer);

  // Kills a running cloudflared and waits for it.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Redeems a configuration code and saves the binding; a running tunnel is
  // stopped on success. Returns the status afterwards.
  base::Result<tunnel::Status> Redeem(const base::ContextPtr& ctx, std::string_view code,
                                      std::string_view desktop_version);
  // Starts cloudflared for the saved binding, forwarding to origin_url. ctx
  // bounds the process: cancelling it kills cloudflared.
  base::Error Start(const base::ContextPtr& ctx, std::string_view origin_url);
  // Kills a running cloudflared; nothing when none runs.
  base::Error Stop();
  // "撤销托管隧道": stops cloudflared and removes the binding, its secrets and
  // the installation identity; what the status remembered of them goes too.
  base::Error Revoke() override;
  // Probes the public URL of the binding while the tunnel runs.
  base::Result<health::HealthStatus> PublicHealth(const base::ContextPtr& ctx);
  void RecordHealth(const health::HealthStatus& health);
  tunnel::Status Status();
  // The newest limit lines (all for limit <= 0), oldest first.
  std::vector<LogLine> GetLogs(long limit);
  // Drops the lines and the last health result.
  void ClearLogs();
  base::Result<Identity> EnsureIdentity() const { return store_.EnsureIdentity(); }

  const std::string& label() const { return flavour_.label; }
  const Store& store() const { return store_; }
  const BinaryLocator& locator() const { return locator_; }

 private:
  std::string NowText() const;
  void LogLocked(std::string_view text);
  // Stops a running cloudflared and logs reason; start_mu_ held, mu_ not.
  base::Error StopChild(std::string_view reason);
  base::Error FailStartLocked(const std::string& last_error, base::Error err);
  void RecordExit(const processutil::ChildExit& exit);
  std::string OtherCloudflaredNotice() const;

  BinaryLocator locator_;
  TunnelBinaryPreparer prepare_;
  Store store_;
  Client client_;
  std::shared_ptr<const logging::Redactor> redactor_;
  const Flavour flavour_;
  PublicHealthProber probe_;
  std::shared_ptr<base::Clock> clock_;

  // Held for a whole start and around stops, before mu_.
  std::mutex start_mu_;

  std::mutex mu_;
  ResolvedBinary resolved_;
  std::string running_tunnel_id_;
  std::string running_origin_url_;
  std::string last_error_;
  ExitObserver exit_observer_;
  std::string last_redeem_error_code_;
  bool token_expired_ = false;
  std::string shared_notice_;
  std::optional<HealthCheck> last_health_;

  // Last: its tasks use the members above, and it waits for them when it
  // goes first.
  processutil::SupervisedChild child_;
};

// The result of classifying a failed exit of cloudflared.
struct ExitClassification {
  std::string message;
  bool expired = false;
};

// Looks at the exit error's text first, then at the log messages oldest
// first: a rejected token marks the tunnel expired, an unreadable credential
// file asks the user to check the directory; anything else is an abnormal exit.
ExitClassification ClassifyTunnelError(std::string_view exit_error, const std::vector<std::string>& messages);

// A manager of the given flavour.
std::shared_ptr<Manager> NewManager(std::string app_root, TunnelBinaryPreparer prepare_tunnel,
                                    std::shared_ptr<const logging::Redactor> redactor, const Flavour& flavour);
// The regular local service's tunnel: "managed-tunnel", "托管隧道".
std::shared_ptr<Manager> NewManager(std::string app_root, TunnelBinaryPreparer prepare_tunnel,
                                    std::shared_ptr<const logging::Redactor> redactor);
// The developer copy's tunnel: "managed-dev-tunnel", "开发环境托管隧道".
std::shared_ptr<Manager> NewDevManager(std::string app_root, TunnelBinaryPreparer prepare_tunnel,
                                       std::shared_ptr<const logging::Redactor> redactor);

}  // namespace larkspindle::tunnel
