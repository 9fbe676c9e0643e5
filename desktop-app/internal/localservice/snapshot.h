#pragma once

// The dashboard's combined picture of the program, and the component that
// composes it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-app/internal/backend/manager.h"
#include "desktop-app/internal/lifecycle/component.h"
#include "desktop-app/internal/network/network.h"
#include "desktop-app/internal/runtime/manager.h"
#include "desktop-app/internal/tunnel/manager.h"
#include "desktop-app/internal/tunnel/status.h"
#include "internal/base/record.h"
#include "internal/codex/detector.h"

namespace larkspindle::localservice {

// The toolchain's key in the system record: "gccVersion" or "clangVersion".
#if defined(__clang__)
inline constexpr std::string_view kToolchainVersionKey = "clangVersion";
#else
inline constexpr std::string_view kToolchainVersionKey = "gccVersion";
#endif

struct SystemSnapshot {
  std::string platform;
  std::string architecture;
  std::string toolchain_version;
  std::string desktop_config_dir;
  // Where diagnostics are exported (the folder the settings page names).
  std::string diagnostics_dir;
};

// One fixed card of the dashboard.
struct ActionCard {
  std::string id;
  std::string title;
  std::string description;
  bool primary = false;

  bool operator==(const ActionCard&) const = default;
};

struct Snapshot {
  std::string product_version;
  SystemSnapshot system;
  codex::Status codex;
  backend::DesktopStatus backend;
  tunnel::Status tunnel;
  std::string access_mode;
  network::Context network_context;
  std::vector<ActionCard> actions;
  std::string generated_at;
};

constexpr auto JsonFields(const SystemSnapshot*) {
  using R = SystemSnapshot;
  return base::Record<R>("main.SystemSnapshot", base::Field("platform", &R::platform),
                         base::Field("architecture", &R::architecture),
                         base::Field(kToolchainVersionKey, &R::toolchain_version),
                         base::Field("desktopConfigDir", &R::desktop_config_dir),
                         base::Field("diagnosticsDir", &R::diagnostics_dir));
}

constexpr auto JsonFields(const ActionCard*) {
  using R = ActionCard;
  return base::Record<R>("main.ActionCard", base::Field("id", &R::id), base::Field("title", &R::title),
                         base::Field("description", &R::description), base::Field("primary", &R::primary));
}

constexpr auto JsonFields(const Snapshot*) {
  using R = Snapshot;
  using base::Field;
  return base::Record<R>("main.Snapshot", Field("productVersion", &R::product_version), Field("system", &R::system),
                         Field("codex", &R::codex), Field("backend", &R::backend), Field("tunnel", &R::tunnel),
                         Field("accessMode", &R::access_mode), Field("networkContext", &R::network_context),
                         Field("actions", &R::actions), Field("generatedAt", &R::generated_at));
}

using base::ToJson;

// "v" + the version, unless it already begins with "v" or "dev".
std::string VersionLabel(std::string_view version);
// The machine facts as the product reports them.
SystemSnapshot CurrentSystemSnapshot();
// The four cards, only the first primary.
std::vector<ActionCard> DefaultActionCards();

// The dashboard's picture, for whoever reports it.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  virtual Snapshot GetSnapshot() = 0;
};

// Composes the snapshot from the managers, and keeps the runtime resources
// being prepared: at start-up, and when the page asks for them.
class Dashboard : public lifecycle::Component,
                  public SnapshotSource,
                  public std::enable_shared_from_this<Dashboard> {
 public:
  struct Dependencies {
    std::shared_ptr<backend::Manager> service;
    std::shared_ptr<tunnel::Manager> tunnel;
    std::shared_ptr<runtime::Manager> runtime;
    std::string desktop_version;
  };
  struct Options {
    // The fresh health check of a running service.
    std::chrono::milliseconds health_limit{1500};
    // network::DetectContext when empty.
    std::function<network::Context()> detect_network;
  };

  Dashboard(Dependencies deps, Options options);

  std::string_view Name() const override { return "dashboard"; }
  void AddSteps(lifecycle::Steps& steps) override;
  void Bind(lifecycle::MethodBinder& binder) override;

  // The picture; a running service is checked first, so that its last health is fresh.
  Snapshot GetSnapshot() override;
  // Starts preparing the three runtime resources in the background, then the picture.
  Snapshot EnsureRuntimeDependencies();

 private:
  const Dependencies deps_;
  const Options options_;
  codex::Detector codex_detector_;
};

}  // namespace larkspindle::localservice
