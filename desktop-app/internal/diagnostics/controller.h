#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-app/internal/backend/manager.h"
#include "desktop-app/internal/backend/records.h"
#include "desktop-app/internal/diagnostics/builder.h"
#include "desktop-app/internal/diagnostics/section.h"
#include "desktop-app/internal/lifecycle/component.h"
#include "desktop-app/internal/localservice/snapshot.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timeutil.h"

namespace larkspindle::diagnostics {

// Everything the desktop knows, for support.
struct DiagnosticsPayload {
  localservice::Snapshot snapshot;
  std::vector<backend::LogLine> backend_logs;
  // The developer environment's snapshot and the installer's status; null
  // while the program has no developer environment or installer.
  base::Json developer_environment;
  base::Json installer;
  std::string generated_at;
};

constexpr auto JsonFields(const DiagnosticsPayload*) {
  using R = DiagnosticsPayload;
  using base::Field;
  return base::Record<R>("main.DiagnosticsPayload", Field("snapshot", &R::snapshot),
                         Field("backendLogs", &R::backend_logs, base::Empty::kNull),
                         Field("developerEnvironment", &R::developer_environment),
                         Field("installer", &R::installer), Field("generatedAt", &R::generated_at));
}

// The regular service's newest lines in the payload.
inline constexpr long kBackendLogLines = 200;

// The page's diagnostics: the redacted text to copy, and the same text
// exported to a time-stamped file in the desktop configuration directory.
class Controller : public lifecycle::Component, public std::enable_shared_from_this<Controller> {
 public:
  struct Dependencies {
    // The dashboard's picture.
    std::shared_ptr<localservice::SnapshotSource> snapshot;
    std::shared_ptr<backend::Manager> service;
    // The developer snapshot (its log at most 120 lines) and the installer's
    // status under the installer limit. None: null.
    std::shared_ptr<Section> developer_environment;
    std::shared_ptr<Section> installer;
    std::shared_ptr<const Builder> builder;
  };
  struct Options {
    std::shared_ptr<base::Clock> clock;
    // How long the installer's status may take.
    std::chrono::milliseconds installer_limit{10000};
  };

  Controller(Dependencies deps, Options options);

  std::string_view Name() const override { return "diagnostics"; }
  void Bind(lifecycle::MethodBinder& binder) override;

  DiagnosticsPayload BuildDiagnosticsPayload();
  // The payload as redacted text; "诊断信息生成失败" when it cannot be encoded.
  std::string CopyDiagnostics();
  // Writes that text to diagnostics/larkspindle-desktop-diagnostics-<UTC
  // stamp>.txt under the configuration directory; its full path.
  base::Result<std::string> ExportDiagnosticsBundle();

 private:
  const Dependencies deps_;
  const Options options_;
  // options_.clock, or the system's.
  const std::shared_ptr<base::Clock> clock_;
};

// "larkspindle-desktop-diagnostics-YYYYMMDD-HHMMSS.txt" for t in UTC.
std::string ExportFileName(base::SystemTime t);

}  // namespace larkspindle::diagnostics
