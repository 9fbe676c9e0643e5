#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop-app/internal/widget/process.h"

namespace larkspindle::widget {

// The program's starter: runs path with args (environment and working
// directory inherited, output discarded, no context: the helper is not tied
// to the process context), writes token and one line feed to its standard
// input and closes it. Errors: the start error unchanged (a pipe that cannot
// be made included), "传递悬浮球凭据失败: <cause>" and
// "关闭悬浮球凭据管道失败: <cause>" (the helper is then killed and reaped).
base::Result<std::shared_ptr<Process>> StartProcess(const std::string& path, const std::string& token,
                                                    const std::vector<std::string>& args);

}  // namespace larkspindle::widget
