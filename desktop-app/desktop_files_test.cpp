// The desktop entry and the AppStream metainfo as the build lays them out in
// build/share (and installs them), checked with the desktop's own tools.

#include <gtest/gtest.h>

#include <string>

#include "desktop-app/app.h"
#include "desktop-app/internal/platform/nativeui/identity.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "testing/file_checks.h"
#include "testing/service_fixture.h"
#include "testing/tool_dir.h"

namespace larkspindle::desktop {
namespace {

using namespace std::chrono_literals;

TEST(DesktopFiles, PassTheDesktopsOwnValidatorsAndMatchTheWindow) {
  testing::ToolDir tools({"desktop-file-validate", "appstreamcli"});
  const std::string share = testing::BuildDir() + "/share";
  const std::string entry = share + "/applications/larkspindle-desktop.desktop";
  const std::string metainfo = share + "/metainfo/app.larkspindle.desktop.metainfo.xml";
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{tools.path() + "/desktop-file-validate", entry},
        std::vector<std::string>{tools.path() + "/appstreamcli", "validate", "--no-net", "--pedantic", metainfo}}) {
    base::ProcessOptions opts;
    opts.argv = argv;
    opts.env = {{"PATH", tools.path()}};
    const base::RunResult run = base::Run(std::move(opts), 60s);
    EXPECT_EQ(run.exit_code, 0) << argv[0] << ":\n" << run.combined;
  }

  // The window is matched to its entry by its class; the icon by name.
  const std::string text = testing::ReadAll(entry);
  EXPECT_NE(text.find(std::string("\nStartupWMClass=") + nativeui::kProgramName + "\n"), std::string::npos);
  EXPECT_NE(text.find(std::string("\nIcon=") + nativeui::kProgramName + "\n"), std::string::npos);
  EXPECT_NE(text.find("\nName[zh_CN]="), std::string::npos);
  // The release it describes is this program's.
  EXPECT_NE(testing::ReadAll(metainfo).find("<release version=\"" + DesktopVersion() + "\""), std::string::npos);
  for (const char* size : {"16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256", "512x512"}) {
    EXPECT_TRUE(base::FileExistsNotDir(share + "/icons/hicolor/" + size + "/apps/larkspindle-desktop.png")) << size;
  }
  EXPECT_TRUE(base::FileExistsNotDir(share + "/icons/hicolor/scalable/apps/larkspindle-desktop.svg"));
}

}  // namespace
}  // namespace larkspindle::desktop
