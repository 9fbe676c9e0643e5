/*
 * Keeps each kind of lifecycle step in its own list under its name, in registration order; lookups
 * search a list by name, and the run methods walk a caller-given list of names rather than the
 * registration order.
 */
#include "desktop-app/internal/lifecycle/component.h"

#include <utility>

namespace larkspindle::lifecycle {

namespace {

// A linear search that returns the first match, so when two steps share a name the earlier
// registration wins and the later one is never found.
template <class Step>
const Step* FindStep(const std::vector<Steps::Named<Step>>& steps, std::string_view name) {
  for (const auto& s : steps) {
    if (s.name == name) return &s.run;
  }
  return nullptr;
}

}  // namespace

void Steps::OnStartup(std::string name, StartupStep step) { startup_.push_back({std::move(name), std::move(step)}); }

void Steps::OnPageLoaded(std::string name, PageLoadedStep step) {
  page_loaded_.push_back({std::move(name), std::move(step)});
}

void Steps::OnShutdown(std::string name, ShutdownStep step) { shutdown_.push_back({std::move(name), std::move(step)}); }

const StartupStep* Steps::Startup(std::string_view name) const { return FindStep(startup_, name); }

const PageLoadedStep* Steps::PageLoaded(std::string_view name) const { return FindStep(page_loaded_, name); }

const ShutdownStep* Steps::Shutdown(std::string_view name) const { return FindStep(shutdown_, name); }

void Steps::RunPageLoaded(std::span<const std::string_view> order, const shell::RuntimePtr& ctx,
                          const std::function<void(std::string_view)>& ran) const {
  // A name listed twice in order runs its step twice; ran is told only after the step has
  // returned.
  for (std::string_view name : order) {
    if (const PageLoadedStep* step = PageLoaded(name)) {
      (*step)(ctx);
      ran(name);
    }
  }
}

void Steps::RunShutdown(std::span<const std::string_view> order,
                        const std::function<void(std::string_view)>& ran) const {
  for (std::string_view name : order) {
    if (const ShutdownStep* step = Shutdown(name)) {
      (*step)();
      ran(name);
    }
  }
}

}  // namespace larkspindle::lifecycle
