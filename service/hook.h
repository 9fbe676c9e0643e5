#pragma once

#include <chrono>

namespace larkspindle::service {

// How long the Codex compaction hook reads its input at most; Codex gives the
// hook 5 seconds.
inline constexpr std::chrono::milliseconds kCompactHookReadLimit{2000};

// `larkspindle codex-compact-hook`: reads and discards fd until its end, a
// read error or the time limit, whichever comes first, and returns exit
// status 0. An input that is never closed cannot hold the hook up.
int RunCompactHook(int fd, std::chrono::milliseconds limit = kCompactHookReadLimit);

}  // namespace larkspindle::service
