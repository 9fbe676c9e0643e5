#pragma once

#include <functional>

namespace larkspindle::nativeui {

// The GTK main loop on the program's main thread: it plays the part of the
// main queue for the window and the status item.
class MainLoop {
 public:
  // Opens the display; false when there is none or it is refused.
  static bool Init();
  // Runs the loop on the calling thread until Quit.
  static void Run();
  // From any thread.
  static void Quit();
  // Runs task on the loop, after every task posted before it.
  static void Post(std::function<void()> task);
};

}  // namespace larkspindle::nativeui
