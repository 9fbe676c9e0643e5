/*
 * Controller gathers whichever of its optional sources are set into a DiagnosticsPayload, under a
 * time limit for the installer's part. It turns the payload into redacted text through the
 * Builder, and writes that same text to a time-stamped file for export. Both page methods are
 * bound to the shared Controller, so it has to be owned by a shared_ptr before Bind.
 */
#include "desktop-app/internal/diagnostics/controller.h"

#include "desktop-app/internal/lifecycle/method_binder.h"
#include "desktop-app/internal/settings/layout.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/record.h"

namespace larkspindle::diagnostics {

std::string ExportFileName(base::SystemTime t) {
  // The stamp has one-second resolution, so two exports in the same second share a file name, and
  // the later one overwrites the earlier.
  return "larkspindle-desktop-diagnostics-" + base::FileStampUTC(t) + ".txt";
}

Controller::Controller(Dependencies deps, Options options)
    : deps_(std::move(deps)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : base::DefaultClock()) {}

void Controller::Bind(lifecycle::MethodBinder& binder) {
  // shared_from_this needs the Controller to be held by a shared_ptr already. The binder then
  // keeps that ownership.
  auto self = shared_from_this();
  binder.Bind("CopyDiagnostics", self, &Controller::CopyDiagnostics);
  binder.Bind("ExportDiagnosticsBundle", self, &Controller::ExportDiagnosticsBundle);
}

DiagnosticsPayload Controller::BuildDiagnosticsPayload() {
  DiagnosticsPayload p;
  // Each source is optional. A missing one leaves its member default: an empty snapshot or list,
  // or null Json.
  if (deps_.snapshot) p.snapshot = deps_.snapshot->GetSnapshot();
  if (deps_.service) p.backend_logs = deps_.service->GetBackendLogs(kBackendLogLines);
  if (deps_.developer_environment) {
    p.developer_environment = deps_.developer_environment->DiagnosticsSection(base::Context::Background());
  }
  if (deps_.installer) {
    // Only the installer gets a deadline. The cancel afterwards releases the timeout context once
    // the section has returned.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.installer_limit);
    p.installer = deps_.installer->DiagnosticsSection(ctx);
    cancel();
  }
  p.generated_at = base::FormatRFC3339Local(clock_->Now());
  return p;
}

std::string Controller::CopyDiagnostics() {
  // Without an injected builder, a Builder with a null redactor is made, which falls back to the
  // default redactor.
  const std::shared_ptr<const Builder> builder = deps_.builder ? deps_.builder : std::make_shared<Builder>(nullptr);
  // The payload is converted inside BuildWith, so an exception during conversion becomes the
  // failure text.
  return builder->BuildWith([this]() -> base::Result<base::Json> { return base::ToJson(BuildDiagnosticsPayload()); });
}

base::Result<std::string> Controller::ExportDiagnosticsBundle() {
  auto dir_result = settings::DiagnosticsDir();
  if (dir_result.err) return dir_result.err;
  const std::string& dir = dir_result.value;
  // The directory gets 0755 and the file 0600. A regular file already sitting at the directory's
  // path makes MkdirAll fail, and nothing is written.
  if (auto err = base::MkdirAll(dir, 0755)) return err;
  const std::string path = base::JoinPath({dir, ExportFileName(clock_->Now())});
  // The file name and the payload's generatedAt each read the clock. With a fixed clock, the
  // exported text equals what CopyDiagnostics returns.
  const std::string text = CopyDiagnostics();
  if (auto err = base::WriteFile(path, text, 0600)) return err;
  return path;
}

}  // namespace larkspindle::diagnostics
