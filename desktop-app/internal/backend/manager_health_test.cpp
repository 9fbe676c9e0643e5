#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "desktop-app/internal/backend/manager.h"
#include "internal/base/context.h"
#include "testing/http_fixture.h"
#include "testing/refusing_port.h"
#include "testing/temp_dir.h"

namespace larkspindle::backend {
namespace {

using testing::HttpFixture;
using testing::RefusingPort;

constexpr const char* kFullBody =
    R"({"ok":true,"build":{"version":"1.4.0","commit":"abc1234","builtAt":"2024-05-01T10:00:00Z"},)"
    R"("config":{"listen":"127.0.0.1:8787","publicBaseUrl":"http://127.0.0.1:8787","pairingSlot":"beta",)"
    R"("paired":true,"noAuth":false}})";

std::string Listen(int port) { return "127.0.0.1:" + std::to_string(port); }

// The manager's check stores what the status shows as lastHealth: an answer
// or a connection failure replaces the stored result, a request that cannot
// be built or a body that breaks off leaves it as it was.
TEST(ManagerCheckHealth, RemembersAnswersAndConnectionFailuresOnly) {
  testing::TempDir dir;  // an application root without any service
  auto m = NewManager(NewBinaryLocator(dir.Join("app")), std::make_shared<logging::Redactor>("/home/tester"));
  EXPECT_EQ(m->LastHealth(), nullptr);
  EXPECT_FALSE(ToJson(m->Status()).contains("lastHealth"));

  HttpFixture http;
  http.server().Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kFullBody, "application/json");
  });
  HttpFixture broken;
  broken.server().Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) sink.write(R"({"ok":true)", 10);
      return false;
    });
  });
  StartConfig cfg;
  cfg.config_path = dir.Join("config.json");
  cfg.listen = "0.0.0.0:" + std::to_string(http.port());  // a wildcard host is probed on loopback
  auto healthy = m->CheckHealthWithConfig(base::Context::Background(), cfg);
  ASSERT_FALSE(healthy.err) << healthy.err.message();
  EXPECT_TRUE(healthy.value.ok);
  EXPECT_EQ(healthy.value.endpoint, http.url("/healthz"));
  const auto stored = m->LastHealth();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(*stored, healthy.value);
  const DesktopStatus s = m->Status();
  ASSERT_NE(s.last_health, nullptr);
  EXPECT_EQ(ToJson(s)["lastHealth"], ToJson(healthy.value));
  // A check with a configuration of its own does not become the start configuration.
  EXPECT_EQ(m->LastStartConfig(), StartConfig{});

  // Neither a request that cannot be built nor a body that breaks off is stored.
  cfg.listen = "bad host:8787";
  auto unbuilt = m->CheckHealthWithConfig(base::Context::Background(), cfg);
  EXPECT_TRUE(unbuilt.err);
  EXPECT_EQ(unbuilt.value.message, "健康检查构造失败");
  EXPECT_EQ(m->LastHealth(), stored);
  cfg.listen = Listen(broken.port());
  auto cut = m->CheckHealthWithConfig(base::Context::Background(), cfg);
  EXPECT_TRUE(cut.err);
  EXPECT_EQ(cut.value.message, "读取健康检查响应失败");
  EXPECT_EQ(m->LastHealth(), stored);

  // A connection failure is stored and replaces the healthy result.
  RefusingPort refusing;
  cfg.listen = Listen(refusing.port());
  auto refused = m->CheckHealthWithConfig(base::Context::Background(), cfg);
  EXPECT_TRUE(refused.err);
  ASSERT_NE(m->LastHealth(), nullptr);
  EXPECT_NE(m->LastHealth(), stored);
  EXPECT_FALSE(m->LastHealth()->ok);
  EXPECT_EQ(m->LastHealth()->message, "尚未连接到 sidecar /healthz。");
  EXPECT_EQ(m->LastHealth()->endpoint, "http://" + Listen(refusing.port()) + "/healthz");
  EXPECT_EQ(m->Status().last_health, m->LastHealth());
}

}  // namespace
}  // namespace larkspindle::backend
