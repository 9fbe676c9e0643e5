/*
 * Tests WidgetAuthorized against a table of headers and stored hashes, and checks the exact
 * compact JSON of the health, widget status and unauthorized answers, including member order and
 * the shape when every value is empty.
 */
#include "service/handlers.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/pairing/pairing.h"

namespace larkspindle::service {
namespace {

// Accepted cases differ only in scheme case, surrounding whitespace, and the case or whitespace of
// the stored hash. Rejected cases cover a missing or wrong scheme, no separator, an extra
// character, the hash sent as the credential, and an empty or 63-character stored hash.
TEST(WidgetAuthorized, OnlyTheCredentialOfTheStoredHash) {
  const std::string credential = "widget-credential-0123456789abcdef0123456789";
  const std::string hash = pairing::HashToken(credential);
  struct Case {
    std::string header;
    std::string stored;
    bool want;
  } cases[] = {
      {"Bearer " + credential, hash, true},
      {"bearer " + credential, hash, true},
      {"  Bearer   " + credential + "  ", hash, true},
      {"Bearer " + credential, base::ToUpperAscii(hash), true},
      {"Bearer " + credential, " " + hash + "\n", true},
      {"", hash, false},
      {credential, hash, false},
      {"Bearer", hash, false},
      {"Bearer ", hash, false},
      {"Basic " + credential, hash, false},
      {"Bearer" + credential, hash, false},
      {"Bearer " + credential + "x", hash, false},
      {"Bearer " + hash, hash, false},  // the hash itself is not the credential
      {"Bearer " + credential, "", false},
      {"Bearer " + credential, hash.substr(0, 63), false},
      {"Bearer ", pairing::HashToken(""), false},
  };
  // The header and stored hash are printed with a failure, so a failing row in the table can be
  // identified.
  for (const auto& c : cases) {
    EXPECT_EQ(WidgetAuthorized(c.header, c.stored), c.want) << "header=" << c.header << " stored=" << c.stored;
  }
}

TEST(HealthJson, MembersInOrder) {
  RuntimeState state;
  state.listen = "127.0.0.1:8787";
  state.public_base_url = "http://127.0.0.1:8787";
  state.pairing_slot = "dev";
  state.paired = true;
  // A value that must never appear in the output; the expected string below checks that it is
  // absent.
  state.widget_token_hash = "never shown";
  codex::Status codex;
  codex.home_detected = true;
  codex.sessions_detected = true;
  const BuildInfo build{"1.2.3", "abc1234", "2024-05-01T10:00:00Z"};
  // indent -1 gives compact output, so the string comparison also checks member order and the
  // noAuth member, which is always false.
  EXPECT_EQ(base::EncodeJson(HealthJson(build, state, codex), {.indent = -1}),
            R"({"ok":true,"build":{"version":"1.2.3","commit":"abc1234","builtAt":"2024-05-01T10:00:00Z"},)"
            R"("config":{"listen":"127.0.0.1:8787","publicBaseUrl":"http://127.0.0.1:8787","pairingSlot":"dev",)"
            R"("paired":true,"noAuth":false},"codex":{"homeDetected":true,"authDetected":false,"sessionsDetected":true}})");
  state.started_at = "2026-05-01T10:00:00+08:00";
  // The leading and trailing spaces in the device name are expected to be trimmed away in the
  // answer.
  const config::PairingBinding watch{"hash", " 手表 ", "2026-04-30T09:00:00+08:00"};
  EXPECT_EQ(base::EncodeJson(WidgetStatusJson(build, state, codex, watch), {.indent = -1}),
            R"({"ok":true,"paired":true,"codex":{"homeDetected":true,"authDetected":false,"sessionsDetected":true},)"
            R"("service":{"version":"1.2.3","listen":"127.0.0.1:8787","publicBaseUrl":"http://127.0.0.1:8787",)"
            R"("pairingSlot":"dev","startedAt":"2026-05-01T10:00:00+08:00"},)"
            R"("watch":{"deviceName":"手表","pairedAt":"2026-04-30T09:00:00+08:00"}})");
  // A binding without a token pairs no watch, whatever else it names.
  const base::Json unpaired = WidgetStatusJson(build, state, codex, {"", "旧手表", "2026-01-01T00:00:00Z"});
  // The watch fields stay empty here, even though the binding names a device and a date.
  EXPECT_EQ(unpaired["paired"], false);
  EXPECT_EQ(base::EncodeJson(unpaired["watch"], {.indent = -1}), R"({"deviceName":"","pairedAt":""})");
  EXPECT_EQ(base::EncodeJson(UnauthorizedJson(), {.indent = -1}), R"({"ok":false,"error":"unauthorized"})");
  // Empty values keep their members: the answer always has the same shape.
  EXPECT_EQ(base::EncodeJson(HealthJson(BuildInfo{}, RuntimeState{}, codex::Status{}), {.indent = -1}),
            R"({"ok":true,"build":{"version":"","commit":"","builtAt":""},)"
            R"("config":{"listen":"","publicBaseUrl":"","pairingSlot":"","paired":false,"noAuth":false},)"
            R"("codex":{"homeDetected":false,"authDetected":false,"sessionsDetected":false}})");
}

}  // namespace
}  // namespace larkspindle::service
