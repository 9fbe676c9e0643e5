#pragma once

#include <atomic>
#include <utility>

#include "desktop-app/internal/diagnostics/section.h"

namespace larkspindle::testing {

// A section that answers with the record it was given, and notes whether it
// was asked under a deadline.
class FakeSection final : public diagnostics::Section {
 public:
  explicit FakeSection(base::Json record) : record_(std::move(record)) {}

  base::Json DiagnosticsSection(const base::ContextPtr& ctx) override {
    if (ctx->Deadline().has_value()) limited = true;
    return record_;
  }

  std::atomic<bool> limited{false};

 private:
  const base::Json record_;
};

}  // namespace larkspindle::testing
