#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop-app/internal/widget/process.h"

namespace larkspindle::widget {

// The program's starter: runs path with args as a supervised child (its own
// process group, killed with this program even when that is killed itself,
// environment and working directory inherited, output read and dropped, no
// context: the helper is not tied to the process context) with token and one
// line feed on its standard input, then the end of input. Kill ends the
// group and returns once the exit has been seen. Errors: the start error
// unchanged; "创建悬浮球凭据管道失败: <cause>" when the pipe for the
// credential cannot be made; "传递悬浮球凭据失败: <cause>" or
// "关闭悬浮球凭据管道失败: <cause>" when the credential cannot be handed
// over, with the helper killed.
//
// The helper's lines are read: one that says it runs headless marks the
// process so; one that asks for the main window calls show_window (on the
// reader's thread; it must not block). Every other line is dropped.
base::Result<std::shared_ptr<Process>> StartProcessWith(const Program& program, const std::string& token,
                                                        const std::vector<std::string>& args,
                                                        std::function<void()> show_window);
// The same with nobody to ask for the main window.
base::Result<std::shared_ptr<Process>> StartProcess(const Program& program, const std::string& token,
                                                    const std::vector<std::string>& args);

}  // namespace larkspindle::widget
