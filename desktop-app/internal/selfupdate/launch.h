#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace larkspindle::selfupdate {

// The updater starts the new program with this variable naming a file; the
// program writes a Launched record there once its local service answers as
// healthy (or, with automatic start off, once start-up has run), and the
// updater keeps the new tree only then.
inline constexpr const char* kLaunchConfirmEnv = "LARKSPINDLE_UPDATE_CONFIRM";
inline constexpr const char* kServiceHealthy = "healthy";
inline constexpr const char* kServiceOff = "off";

struct Launched {
  int64_t pid = 0;
  std::string version;
  std::string service;  // kServiceHealthy or kServiceOff

  bool operator==(const Launched&) const = default;
};

constexpr auto JsonFields(const Launched*) {
  using R = Launched;
  using base::Field;
  return base::Record<R>("selfupdate.Launched", Field("pid", &R::pid), Field("version", &R::version),
                         Field("service", &R::service));
}

// Written atomically (0600); read back whole or not at all.
base::Error WriteLaunched(const std::string& path, const Launched& launched);
base::Result<Launched> ReadLaunched(const std::string& path);

}  // namespace larkspindle::selfupdate
