#pragma once

#include <functional>
#include <memory>
#include <string>

namespace larkspindle::platform {

// What a later launch hands over to the running instance.
struct Activation {
  // The launch's startup notification id (DESKTOP_STARTUP_ID), when it had
  // one; lets the window come to the front under focus-stealing prevention.
  std::string startup_id;
};

// One running instance per configuration directory of a user: the first
// launch takes a well-known name on the session bus and serves the
// freedesktop application interface (org.freedesktop.Application) under
// it; a later launch finds the name taken, calls Activate on its owner and
// ends. Without a session bus every launch runs on its own.
class SingleInstance {
 public:
  enum class Outcome {
    kFirst,       // this launch holds the name; later ones reach on_activate
    kHandedOver,  // another instance holds it and took the activation
    kNoBus,       // no session bus: every launch runs on its own
    kAlone,       // the name could not be had and its holder did not answer
  };
  using ActivateFunc = std::function<void(const Activation&)>;

  struct Claim {
    Outcome outcome = Outcome::kNoBus;
    // Why the launch runs alone (kNoBus, kAlone); empty otherwise.
    std::string detail;
    // Holds the name while it lives (kFirst only).
    std::shared_ptr<SingleInstance> instance;
  };

  // Claims name. on_activate runs on a thread of the instance's own, once
  // per later launch, after that launch has been answered. Without
  // hand_over a taken name is not handed over to: the launch runs alone.
  static Claim ClaimName(const std::string& name, ActivateFunc on_activate, const Activation& own = {},
                         bool hand_over = true);

  // The well-known name for a configuration directory: one instance per
  // directory, so that two users, or two HOMEs of one user, never meet.
  static std::string NameFor(const std::string& config_dir);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace larkspindle::platform
