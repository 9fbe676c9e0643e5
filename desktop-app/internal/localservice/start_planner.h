#pragma once

#include "desktop-app/internal/health/health.h"
#include "desktop-app/internal/localservice/request.h"
#include "desktop-app/internal/localservice/rules.h"
#include "internal/base/context.h"

namespace larkspindle::localservice {

// The regular service's own rules, for whoever starts or gates it on a
// request: what the request asks of the service, and the health of its mode.
class StartPlanner {
 public:
  virtual ~StartPlanner() = default;
  // What request asks of the service, worked out once.
  virtual StartPlan Plan(const BackendRequest& request) = 0;
  // The per-mode health of plan under ctx.
  virtual health::HealthStatus CheckPlanHealth(const base::ContextPtr& ctx, const StartPlan& plan) = 0;
};

}  // namespace larkspindle::localservice
