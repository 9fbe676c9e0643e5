/*
 * Wraps another planner for tests: Plan passes each request straight to it, while CheckPlanHealth
 * skips any check and returns the status given at construction. The context and plan it receives
 * are ignored, so every plan gets the same verdict.
 */
#pragma once

#include <memory>
#include <utility>

#include "desktop-app/internal/localservice/start_planner.h"

namespace larkspindle::testing {

// The plans of the planner given, with the same health for every plan.
class FixedHealthPlanner final : public localservice::StartPlanner {
 public:
  FixedHealthPlanner(std::shared_ptr<localservice::StartPlanner> planner, health::HealthStatus health)
      : planner_(std::move(planner)), health_(std::move(health)) {}

  localservice::StartPlan Plan(const localservice::BackendRequest& request) override {
    return planner_->Plan(request);
  }
  health::HealthStatus CheckPlanHealth(const base::ContextPtr&, const localservice::StartPlan&) override {
    return health_;
  }

 private:
  const std::shared_ptr<localservice::StartPlanner> planner_;
  const health::HealthStatus health_;
};

}  // namespace larkspindle::testing
