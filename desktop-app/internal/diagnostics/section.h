#pragma once

#include "internal/base/context.h"
#include "internal/base/json.h"

namespace larkspindle::diagnostics {

// One part of the diagnostics payload that a neighbour writes: its record
// as JSON, within ctx's limit.
class Section {
 public:
  virtual ~Section() = default;
  virtual base::Json DiagnosticsSection(const base::ContextPtr& ctx) = 0;
};

}  // namespace larkspindle::diagnostics
