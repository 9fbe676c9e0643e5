/*
 * Test follower that appends each saved and each reset settings value to its own list under one
 * mutex, so tests can read them from another thread.
 */
#pragma once

#include <mutex>
#include <vector>

#include "desktop-app/internal/preferences/settings_follower.h"

namespace larkspindle::testing {

// Keeps the settings of every saved change and of every reset.
class RecordingSettingsFollower final : public preferences::SettingsFollower {
 public:
  void SettingsSaved(const settings::DesktopSettings& saved) override {
    std::lock_guard lock(mu_);
    saved_.push_back(saved);
  }
  void SettingsReset(const settings::DesktopSettings& defaults) override {
    std::lock_guard lock(mu_);
    resets_.push_back(defaults);
  }
  // Returns a copy made under the lock, which callers can hold while further saves arrive.
  std::vector<settings::DesktopSettings> Saved() const {
    std::lock_guard lock(mu_);
    return saved_;
  }
  std::vector<settings::DesktopSettings> Resets() const {
    std::lock_guard lock(mu_);
    return resets_;
  }

 private:
  // Mutable so the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<settings::DesktopSettings> saved_;
  std::vector<settings::DesktopSettings> resets_;
};

}  // namespace larkspindle::testing
