/*
 * End-to-end tests of the diagnostics Controller. They use a real backend manager running a fake
 * bundled service, a tunnel manager talking to a fake tunnel API, and a fixed clock. They check
 * that every planted secret, the redeemed code and the home path stay out of both the copied and
 * the exported text. They also check the payload's key order, its 200-line log cap, the
 * installer's time limit and the export's UTC file name and permissions. Failure cases cover a
 * file in place of the directory, a directory in place of the file, and an unencodable section.
 */
#include "desktop-app/internal/diagnostics/controller.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "desktop-app/internal/backend/locator.h"
#include "desktop-app/internal/diagnostics/testing/fake_section.h"
#include "desktop-app/internal/localservice/testing/fake_snapshot_source.h"
#include "desktop-app/internal/logging/redactor.h"
#include "desktop-app/internal/settings/layout.h"
#include "desktop-app/internal/tunnel/manager.h"
#include "desktop-app/internal/settings/platform.h"
#include "internal/base/files.h"
#include "internal/base/timeutil.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::diagnostics {
namespace {

// The secrets the fake service prints, each in one of the forms the
// redaction knows.
const std::vector<std::string> kSecrets = {"planted-kv-1111", "planted-json-2222", "planted-bearer-3333",
                                           "planted-dt-4444", "918273"};

// Prints one secret in each form the redactor handles (key=value, JSON member, bearer header,
// deviceToken=, pairing code), plus a path under home. It then sleeps, so the service stays
// running while diagnostics are taken.
std::string FakeService(const std::string& home) {
  return "echo 'starting with token=planted-kv-1111, mode=lan'\n"
         "echo '{\"deviceToken\":\"planted-json-2222\",\"note\":\"x\"}'\n"
         "echo 'Authorization: Bearer planted-bearer-3333'\n"
         "echo 'paired deviceToken=planted-dt-4444'\n"
         "echo 'pairing code: 918273'\n"
         "echo 'config at " + home + "/.config/larkspindle/config.json'\n"
         "exec sleep 600\n";
}

// A read error gives "", so the content assertions fail rather than the test crashing.
std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  return r.err ? "" : r.value;
}

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manifest and the platform's bundled service binary are written where the binary locator
    // looks under desktop-app.
    checkout_.WriteFile("desktop-app/larkspindle-desktop.json", R"({"name":"larkspindle-desktop"})");
    checkout_.WriteFile("desktop-app/bundled/larkspindle/" LS_PLATFORM_TAG "/larkspindle", "#!/bin/sh\n" + FakeService(home_.path()), 0755);
    redactor_ = logging::NewRedactor();
    service_ = backend::NewManager(backend::NewBinaryLocator(checkout_.Join("desktop-app")), redactor_);
    tunnel_ = tunnel::NewManager(checkout_.path(), {}, redactor_);
    // The clock is fixed, so generatedAt and the export file name are known values.
    clock_ = std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::seconds(1767225599)));
  }
  // Stops the fake service so its sleep 600 does not outlive the test.
  void TearDown() override { (void)service_->StopBackend(); }

  // developer_environment is left null. The installer limit is short, so a test that sets an
  // installer section does not wait long.
  std::shared_ptr<Controller> New(std::shared_ptr<Section> installer = nullptr) {
    Controller::Dependencies deps;
    deps.snapshot = std::make_shared<testing::TunnelSnapshotSource>("0.2.0", tunnel_);
    deps.service = service_;
    deps.installer = std::move(installer);
    deps.builder = std::make_shared<Builder>(NewBuilder(redactor_));
    return std::make_shared<Controller>(std::move(deps), Controller::Options{.clock = clock_,
                                                                             .installer_limit = std::chrono::milliseconds(200)});
  }

  void StartServiceAndWaitForItsLines() {
    ASSERT_FALSE(service_->StartBackend(base::Context::Background(), backend::StartConfig{.listen = "127.0.0.1:1"}));
    // The fake prints six lines before it sleeps, so six lines mean every secret has been logged.
    ASSERT_TRUE(testing::WaitUntil([&] { return service_->GetBackendLogs(0).size() >= 6; }))
        << service_->Status().message;
  }

  testing::TempHome home_;
  testing::FakeTunnel fake_tunnel_{home_.path()};
  testing::ScopedEnv api_{"LARKSPINDLE_MANAGED_TUNNEL_API_BASE", fake_tunnel_.APIBase()};
  testing::TempDir checkout_;
  std::shared_ptr<const logging::Redactor> redactor_;
  std::shared_ptr<backend::Manager> service_;
  std::shared_ptr<tunnel::Manager> tunnel_;
  std::shared_ptr<base::FakeClock> clock_;
};

// The redeemed configuration code also has to stay out of both texts. The redaction markers must
// be present, which shows the lines were redacted rather than dropped.
TEST_F(Diagnostics, NoPlantedSecretReachesTheCopiedOrTheExportedText) {
  StartServiceAndWaitForItsLines();
  // A configuration code redeemed against the loopback tunnel service.
  auto redeemed = tunnel_->Redeem(base::Context::Background(), "CFG-SECRET-7777", "0.2.0");
  ASSERT_FALSE(redeemed.err) << redeemed.err.message();
  auto c = New();

  const std::string copied = c->CopyDiagnostics();
  auto path = c->ExportDiagnosticsBundle();
  ASSERT_FALSE(path.err) << path.err.message();
  const std::string exported = ReadAll(path.value);
  for (const std::string* text : {&copied, &exported}) {
    for (const auto& secret : kSecrets) EXPECT_EQ(text->find(secret), std::string::npos) << secret << "\n" << *text;
    EXPECT_EQ(text->find("CFG-SECRET-7777"), std::string::npos);
    EXPECT_EQ(text->find("tok-road-1"), std::string::npos);
    EXPECT_EQ(text->find(home_.path()), std::string::npos);
    EXPECT_NE(text->find("~/.config/larkspindle/config.json"), std::string::npos);
    EXPECT_NE(text->find("token=[REDACTED]"), std::string::npos);
    EXPECT_NE(text->find("Bearer [REDACTED]"), std::string::npos);
    EXPECT_NE(text->find("pairing code: [REDACTED]"), std::string::npos);
  }
  // The fixed clock and unchanged state between the two calls make the two texts identical.
  EXPECT_EQ(copied, exported);  // same clock, same state
  EXPECT_EQ(exported.back(), '}');  // nothing added
}

// The key order follows JsonFields. The installer section runs under its limit. The absent
// developer environment is null, and generatedAt is in local time.
TEST_F(Diagnostics, ThePayloadKeepsItsOrderLimitsAndLocalTime) {
  StartServiceAndWaitForItsLines();
  // The installer's status runs under its own limit.
  auto installer = std::make_shared<testing::FakeSection>(base::Json{{"state", "idle"}});
  auto c = New(installer);
  const base::Json j = base::ParseJson(c->CopyDiagnostics()).value;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"snapshot", "backendLogs", "developerEnvironment", "installer", "generatedAt"}));
  EXPECT_TRUE(installer->limited);
  EXPECT_EQ(j["installer"]["state"], "idle");
  EXPECT_TRUE(j["developerEnvironment"].is_null());
  EXPECT_EQ(j["generatedAt"], base::FormatRFC3339Local(clock_->Now()));
  EXPECT_EQ(j["snapshot"]["productVersion"], "0.2.0");
  ASSERT_TRUE(j["backendLogs"].is_array());
  EXPECT_LE(j["backendLogs"].size(), static_cast<size_t>(kBackendLogLines));
  EXPECT_GE(j["backendLogs"].size(), 6u);
}

TEST_F(Diagnostics, TheServiceLogIsCutToItsNewest200Lines) {
  checkout_.WriteFile("desktop-app/bundled/larkspindle/" LS_PLATFORM_TAG "/larkspindle",
                      "#!/bin/sh\nfor i in $(seq 1 250); do echo \"service line $i\"; done\nexec sleep 600\n", 0755);
  ASSERT_FALSE(service_->StartBackend(base::Context::Background(), backend::StartConfig{.listen = "127.0.0.1:1"}));
  ASSERT_TRUE(testing::WaitUntil([&] { return service_->GetBackendLogs(0).size() >= 250; }));
  const auto all = service_->GetBackendLogs(0);
  ASSERT_GT(all.size(), 200u);

  const base::Json logs = base::ParseJson(New()->CopyDiagnostics()).value["backendLogs"];
  ASSERT_TRUE(logs.is_array());
  std::vector<std::string> got;
  for (const auto& line : logs) got.push_back(line.value("message", ""));
  std::vector<std::string> newest;
  // all.end() - 200 marks the start of the newest 200 lines.
  for (auto it = all.end() - 200; it != all.end(); ++it) newest.push_back(it->message);
  EXPECT_EQ(got, newest);
  EXPECT_NE(std::find(got.begin(), got.end(), "service line 250"), got.end());
  EXPECT_EQ(std::find(got.begin(), got.end(), "service line 50"), got.end());
}

TEST_F(Diagnostics, ExportsNameTheFileAfterUTCAndTheLaterOfOneSecondWins) {
  // A time zone other than UTC shows that the name is stamped in UTC. tzset makes the C library
  // reread TZ.
  testing::ScopedEnv tz("TZ", "Asia/Shanghai");
  tzset();
  auto c = New();
  auto first = c->ExportDiagnosticsBundle();
  ASSERT_FALSE(first.err) << first.err.message();
  const std::string dir = settings::DiagnosticsDir().value;
  // 1767225599 is 2025-12-31 23:59:59 UTC (2026-01-01 07:59:59 in Shanghai).
  EXPECT_EQ(first.value, dir + "/larkspindle-desktop-diagnostics-20251231-235959.txt");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The directory is 0755 and the file is 0600, as ExportDiagnosticsBundle creates them.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(first.value.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Before the service starts, the log holds no path line.
  EXPECT_EQ(ReadAll(first.value).find("config at"), std::string::npos);
  // No service line yet: the list is written as null, like the page's own log call gives it.
  EXPECT_TRUE(base::ParseJson(ReadAll(first.value)).value["backendLogs"].is_null());
  // The service starts within the same second: the second export replaces the first.
  StartServiceAndWaitForItsLines();
  // The clock has not moved, so the same name is used, and the file now holds the later content,
  // equal to a fresh copy.
  auto second = c->ExportDiagnosticsBundle();
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.value, first.value);
  EXPECT_NE(ReadAll(second.value).find("config at ~/.config"), std::string::npos);  // the later content
  EXPECT_EQ(ReadAll(second.value), c->CopyDiagnostics());
}

// A regular file named diagnostics makes MkdirAll fail with the system's "not a directory"
// message. No path is returned and the file is left untouched.
TEST_F(Diagnostics, ARegularFileNamedDiagnosticsFailsTheExportWithTheSystemsMessage) {
  const std::string state = settings::StateDir().value;
  ASSERT_FALSE(base::MkdirAll(state, 0755));
  ASSERT_FALSE(base::WriteFile(state + "/diagnostics", "in the way", 0644));
  auto c = New();
  auto r = c->ExportDiagnosticsBundle();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.value, "");
  EXPECT_NE(r.err.message().find("not a directory"), std::string::npos) << r.err.message();
  EXPECT_EQ(ReadAll(state + "/diagnostics"), "in the way");
}

// A directory at this second's file name makes WriteFile fail. The error names the path, and the
// directory stays.
TEST_F(Diagnostics, AFileThatCannotBeWrittenFailsTheExportWithoutAPath) {
  // A directory holds the name this second's export would take.
  const std::string dir = settings::DiagnosticsDir().value;
  const std::string taken = dir + "/" + ExportFileName(clock_->Now());
  ASSERT_FALSE(base::MkdirAll(taken, 0755));
  auto r = New()->ExportDiagnosticsBundle();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.value, "");
  EXPECT_NE(r.err.message().find(taken), std::string::npos) << r.err.message();
  EXPECT_TRUE(base::IsDir(taken));
}

// A NaN installer section makes the text the failure text. The export still succeeds and writes
// exactly that text.
TEST_F(Diagnostics, APayloadThatCannotBeEncodedStillGivesItsText) {
  auto c = New(std::make_shared<testing::FakeSection>(base::Json(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(c->CopyDiagnostics(), "诊断信息生成失败");
  auto path = c->ExportDiagnosticsBundle();
  ASSERT_FALSE(path.err);
  EXPECT_EQ(ReadAll(path.value), "诊断信息生成失败");
}

// Time zero gives the stamp for the start of the epoch in UTC.
TEST(ExportFileName, IsTheUTCStamp) {
  EXPECT_EQ(ExportFileName(base::SystemTime(std::chrono::seconds(0))),
            "larkspindle-desktop-diagnostics-19700101-000000.txt");
}

}  // namespace
}  // namespace larkspindle::diagnostics
