/*
 * Tests of the managed tunnel Store, run against a fresh temporary directory: identity creation,
 * saving a binding in token or credentials form, checks on URLs and tunnel ids, the runner
 * configuration text, load failures, the order of clearing, the sweep of temporary files, and
 * saves cut off by a kill. Each test uses the fixture's store; tests that need untouched state
 * open further stores in sibling directories. The answer helpers fix every field, so expected
 * files can be spelled out byte for byte. The crash test forks a child that saves in a loop, kills
 * it at a random moment, and requires each load to give a pair from one save or
 * ErrBindingNotFound.
 */
#include "desktop-app/internal/tunnel/store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "testing/file_checks.h"
#include "testing/hostile_files.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace larkspindle::tunnel {
namespace {

using testing::DirEntries;
using testing::ModeOf;
using testing::WaitUntil;
using testing::WriteStaleFile;

// Any read failure gives "", so a missing file and an empty one compare alike; checks that must
// tell them apart use PathExists.
std::string ReadOrEmpty(const std::string& path) {
  auto r = base::ReadFile(path);
  return r.ok() ? r.value : std::string();
}

// True for an empty string, so callers check the length first (24 and 35 bytes below).
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

RedeemResponse TokenAnswer(std::string token = "tok-123") {
  RedeemResponse r;
  r.public_base_url = "https://h.example//";
  r.tunnel_token = std::move(token);
  r.tunnel_id = "T1";
  r.token_version = 3;
  r.issued_at = "2026-01-02T03:04:05Z";
  return r;
}

// The token is empty, so only the credentials can carry the secret; the non-blank secret makes the
// credentials count as complete.
RedeemResponse CredentialsAnswer() {
  RedeemResponse r = TokenAnswer("");
  r.tunnel_credentials = TunnelCredentials{"acct", "c2VjcmV0", "T1", ""};
  return r;
}

// Copies the answer's fields unchanged; trimming and URL normalisation happen inside SaveBinding,
// which the expected file contents show.
Binding BindingOf(const RedeemResponse& r) {
  return Binding{r.public_base_url, r.tunnel_id, r.token_version, r.issued_at};
}

class StoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // The root name is padded with blanks; RootDir is expected as cfg/managed-tunnel, so every
  // fixture test relies on it being trimmed.
  Store store_ = NewNamedStore(dir_.Join("cfg"), " managed-tunnel ");
};

TEST_F(StoreTest, IdentityIsCreatedOnceWithSecureModes) {
  auto first = store_.EnsureIdentity();
  ASSERT_TRUE(first.ok()) << first.err.message();
  EXPECT_EQ(store_.RootDir(), dir_.Join("cfg/managed-tunnel"));
  EXPECT_EQ(ModeOf(store_.RootDir()), 0700u);
  EXPECT_EQ(ModeOf(store_.IdentityPath()), 0600u);

  const Identity& id = first.value;
  // 24 bytes are "ins_" plus 20 lowercase hex digits; the 35-byte fingerprint is "mf_" plus 32.
  ASSERT_EQ(id.install_id.size(), 24u);
  EXPECT_TRUE(base::HasPrefix(id.install_id, "ins_"));
  EXPECT_TRUE(IsLowerHex(id.install_id.substr(4)));
  ASSERT_EQ(id.machine_fingerprint_hash.size(), 35u);
  EXPECT_TRUE(base::HasPrefix(id.machine_fingerprint_hash, "mf_"));
  EXPECT_TRUE(IsLowerHex(id.machine_fingerprint_hash.substr(3)));

  // Exact bytes: two-space indent, installId before machineFingerprintHash, and a final line feed.
  EXPECT_EQ(ReadOrEmpty(store_.IdentityPath()),
            "{\n  \"installId\": \"" + id.install_id + "\",\n  \"machineFingerprintHash\": \"" +
                id.machine_fingerprint_hash + "\"\n}\n");

  // The second call must read the file back rather than generate again, or the values would
  // differ.
  auto second = store_.EnsureIdentity();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value, id);

  // Another store has an identity of its own.
  Store dev = NewNamedStore(dir_.Join("cfg"), "managed-dev-tunnel");
  auto other = dev.EnsureIdentity();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other.value.install_id, id.install_id);
  EXPECT_NE(other.value.machine_fingerprint_hash, id.machine_fingerprint_hash);
}

// A broken identity file must fail and stay untouched; overwriting it would silently hand the
// service a new installation identity.
TEST_F(StoreTest, IncompleteOrBrokenIdentityIsReportedAndKept) {
  struct Case {
    const char* content;
    const char* error;  // empty: any error
  };
  const Case cases[] = {
      {R"({"installId":"  ","machineFingerprintHash":"mf_x"})", "managed tunnel identity is incomplete"},
      {R"({"installId":"ins_x"})", "managed tunnel identity is incomplete"},
      {R"({"installId":5,"machineFingerprintHash":"mf_x"})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // base functions return an Error that is false on success, so ASSERT_FALSE means the step
    // worked.
    ASSERT_FALSE(base::MkdirAll(store_.RootDir(), 0700));
    ASSERT_FALSE(base::WriteFile(store_.IdentityPath(), c.content, 0600));
    auto r = store_.EnsureIdentity();
    ASSERT_FALSE(r.ok());
    // Only cases that name a message are checked by it; a wrong JSON type or unparsable text fails
    // with the decoder's own message.
    if (*c.error) {
      EXPECT_EQ(r.err.message(), c.error);
    }
    EXPECT_EQ(ReadOrEmpty(store_.IdentityPath()), c.content);
  }
}

TEST_F(StoreTest, RedemptionLeavesOnlySecretFilesWithSecureModes) {
  ASSERT_TRUE(store_.EnsureIdentity().ok());
  // An older token file with a wider mode is replaced and tightened.
  ASSERT_FALSE(base::WriteFile(store_.TokenPath(), "old\n", 0644));
  ASSERT_EQ(::chmod(store_.TokenPath().c_str(), 0644), 0);
  ASSERT_EQ(::chmod(store_.RootDir().c_str(), 0755), 0);

  // Blanks and a line feed around the token; it is stored trimmed with exactly one line feed, and
  // hashed trimmed.
  auto answer = TokenAnswer("  tok-123 \n");
  ASSERT_FALSE(store_.SaveBinding(BindingOf(answer), answer));

  EXPECT_EQ(ModeOf(store_.RootDir()), 0700u);
  // A save with no known origin still leaves a runner configuration, holding only the comment line
  // checked below.
  EXPECT_EQ(DirEntries(store_.RootDir()), (std::vector<std::string>{"binding.json", "cloudflared-config.yml",
                                                                     "identity.json", "tunnel-token.txt"}));
  for (const auto& name : DirEntries(store_.RootDir())) {
    EXPECT_EQ(ModeOf(base::JoinPath({store_.RootDir(), name})), 0600u) << name;
  }
  EXPECT_EQ(ReadOrEmpty(store_.TokenPath()), "tok-123\n");
  // secretSha256 is the digest of the trimmed token "tok-123", which is what LoadBinding later
  // compares against the token file.
  EXPECT_EQ(ReadOrEmpty(store_.BindingPath()),
            "{\n  \"publicBaseUrl\": \"https://h.example\",\n  \"tunnelId\": \"T1\",\n  \"tokenVersion\": 3,\n"
            "  \"redeemedAt\": \"2026-01-02T03:04:05Z\",\n  \"secretSha256\": \"" +
                base::Sha256Hex("tok-123") + "\"\n}\n");
  EXPECT_EQ(ReadOrEmpty(store_.RunnerConfigPath()), "# LarkSpindle 托管隧道运行时配置\n");

  auto loaded = store_.LoadBinding();
  ASSERT_TRUE(loaded.ok()) << loaded.err.message();
  EXPECT_EQ(loaded.value.binding, (Binding{"https://h.example", "T1", 3, "2026-01-02T03:04:05Z"}));
  EXPECT_EQ(loaded.value.token, "tok-123");

  // A second save keeps an existing runner configuration and sets its mode.
  ASSERT_FALSE(store_.WriteRunnerConfig(loaded.value.binding, "http://127.0.0.1:8787"));
  const std::string config = ReadOrEmpty(store_.RunnerConfigPath());
  ASSERT_EQ(::chmod(store_.RunnerConfigPath().c_str(), 0644), 0);
  ASSERT_FALSE(store_.SaveBinding(BindingOf(answer), answer));
  EXPECT_EQ(ReadOrEmpty(store_.RunnerConfigPath()), config);
  EXPECT_EQ(ModeOf(store_.RunnerConfigPath()), 0600u);
}

TEST_F(StoreTest, TokenAndCredentialsFormsReplaceEachOther) {
  // Both in one answer: the credentials win.
  RedeemResponse both = CredentialsAnswer();
  both.tunnel_token = "tok-both";
  ASSERT_FALSE(store_.SaveBinding(BindingOf(both), both));
  EXPECT_TRUE(base::FileExistsNotDir(store_.CredentialsPath()));
  EXPECT_FALSE(base::PathExists(store_.TokenPath()));
  EXPECT_EQ(ReadOrEmpty(store_.CredentialsPath()),
            "{\n  \"AccountTag\": \"acct\",\n  \"TunnelSecret\": \"c2VjcmV0\",\n  \"TunnelID\": \"T1\",\n"
            "  \"Endpoint\": \"\"\n}\n");
  EXPECT_EQ(ModeOf(store_.CredentialsPath()), 0600u);
  auto loaded = store_.LoadBinding();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value.token, "");

  // A token answer afterwards switches back to the token form.
  auto token = TokenAnswer("tok-2");
  // Going back to the token form removes the credentials file, so only one secret form exists at a
  // time.
  ASSERT_FALSE(store_.SaveBinding(BindingOf(token), token));
  EXPECT_FALSE(base::PathExists(store_.CredentialsPath()));
  EXPECT_EQ(ReadOrEmpty(store_.TokenPath()), "tok-2\n");

  // Credentials without a secret do not count: the token form is kept, so a
  // working token is never replaced by a file cloudflared cannot run from.
  RedeemResponse partial = TokenAnswer("tok-3");
  // A blank secret ("  ") makes the credentials incomplete, so they are ignored and the token form
  // is used.
  partial.tunnel_credentials = TunnelCredentials{"acct", "  ", "T1", "e"};
  ASSERT_FALSE(store_.SaveBinding(BindingOf(partial), partial));
  EXPECT_FALSE(base::PathExists(store_.CredentialsPath()));
  EXPECT_EQ(ReadOrEmpty(store_.TokenPath()), "tok-3\n");

  // ... and with a blank token the answer is incomplete; nothing changes.
  partial.tunnel_token = " ";
  EXPECT_EQ(store_.SaveBinding(BindingOf(partial), partial).message(), "managed tunnel binding is incomplete");
  EXPECT_EQ(ReadOrEmpty(store_.TokenPath()), "tok-3\n");
}

TEST_F(StoreTest, UnsafeOrIncompleteBindingsAreRejected) {
  struct Case {
    const char* url;
    const char* id;
  };
  // Each id or URL could break the YAML or the command line: embedded line feed, leading dash read
  // as an option, blank, quote, colon, underscore or dashed label, empty label, bracketed address,
  // missing scheme or host, encoded line feed.
  const Case cases[] = {
      {"https://h.example", "T1\nevil: x"},
      {"https://h.example", "-T1"},
      {"https://h.example", "--token"},
      {"https://h.example", "T 1"},
      {"https://h.example", "T1\"x"},
      {"https://h.example", "T1:x"},
      {"https://h.example", "  "},
      {"   ", "T1"},
      {"https://h_x.example", "T1"},
      {"https://-h.example", "T1"},
      {"https://h..example", "T1"},
      {"https://[::1]:8443", "T1"},
      {"h.example", "T1"},
      {"https://", "T1"},
      {"https://h.example%0Aevil", "T1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " | " + c.id);
    auto answer = TokenAnswer();
    answer.public_base_url = c.url;
    answer.tunnel_id = c.id;
    // Validation fails before any file is written, so neither binding.json nor the token file
    // exists afterwards.
    EXPECT_EQ(store_.SaveBinding(BindingOf(answer), answer).message(), "managed tunnel binding is incomplete");
    EXPECT_FALSE(base::PathExists(store_.BindingPath()));
    EXPECT_FALSE(base::PathExists(store_.TokenPath()));
  }

  // Plain names with digits and inner dashes, and a trimmed id, are fine.
  auto answer = TokenAnswer();
  // Blanks trimmed and the trailing slash dropped, while the port stays in the stored URL.
  answer.public_base_url = " https://a-1.tunnel.example:8443/ ";
  answer.tunnel_id = " 6ff42ae2-765d-4adf-8112-31c55c1551ef ";
  ASSERT_FALSE(store_.SaveBinding(BindingOf(answer), answer));
  auto loaded = store_.LoadBinding();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value.binding.public_base_url, "https://a-1.tunnel.example:8443");
  EXPECT_EQ(loaded.value.binding.tunnel_id, "6ff42ae2-765d-4adf-8112-31c55c1551ef");
}

TEST_F(StoreTest, RunnerConfigHasExactlySevenLines) {
  auto answer = CredentialsAnswer();
  ASSERT_FALSE(store_.SaveBinding(BindingOf(answer), answer));
  // The binding has a trailing slash and a padded id, and the origin blanks and a slash; the
  // output shows all three trimmed and the host taken from the URL.
  ASSERT_FALSE(store_.WriteRunnerConfig(Binding{"https://h.example/", " T1 ", 0, ""}, " http://127.0.0.1:8787/ "));
  // The tunnel id stands bare, the credentials path and origin are double-quoted, and the last
  // ingress rule answers every other host with 404.
  EXPECT_EQ(ReadOrEmpty(store_.RunnerConfigPath()),
            "# LarkSpindle 托管隧道运行时配置\n"
            "tunnel: T1\n"
            "credentials-file: \"" + store_.CredentialsPath() + "\"\n"
            "ingress:\n"
            "  - hostname: h.example\n"
            "    service: \"http://127.0.0.1:8787\"\n"
            "  - service: http_status:404\n");
  EXPECT_EQ(ModeOf(store_.RunnerConfigPath()), 0600u);
}

TEST_F(StoreTest, RunnerConfigQuotesPathAndOriginAsYaml) {
  // A configuration directory holding a quote and a backslash, so the credentials path needs YAML
  // escaping.
  Store odd = NewNamedStore(dir_.Join("we\"ird\\dir"), "managed-tunnel");
  ASSERT_FALSE(odd.WriteRunnerConfig(Binding{"https://h.example", "T1", 0, ""}, "http://127.0.0.1:1/a\"b\nc"));
  const std::string text = ReadOrEmpty(odd.RunnerConfigPath());
  const std::string root = dir_.path() + "/we\\\"ird\\\\dir/managed-tunnel";
  EXPECT_EQ(text,
            "# LarkSpindle 托管隧道运行时配置\n"
            "tunnel: T1\n"
            "credentials-file: \"" + root + "/tunnel-credentials.json\"\n"
            "ingress:\n"
            "  - hostname: h.example\n"
            "    service: \"http://127.0.0.1:1/a\\\"b\\nc\"\n"
            "  - service: http_status:404\n");
  // Splitting seven lines that each end in a line feed gives eight pieces, the last one empty.
  EXPECT_EQ(base::Split(text, "\n").size(), 8u);  // seven lines and the final line feed
  // Tab becomes \t, the control byte becomes \x01, and the non-ASCII letter is kept as it is.
  EXPECT_EQ(YamlDoubleQuote("tab\there\x01 é"), "\"tab\\there\\x01 é\"");
}

// Every rejected call must fail before replacing the file, so the earlier configuration survives
// byte for byte.
TEST_F(StoreTest, RunnerConfigFailuresKeepThePreviousFile) {
  ASSERT_FALSE(store_.WriteRunnerConfig(Binding{"https://h.example", "T1", 0, ""}, "http://127.0.0.1:8787"));
  const std::string before = ReadOrEmpty(store_.RunnerConfigPath());
  struct Case {
    Binding binding;
    const char* origin;
    const char* error;  // empty: any error
  };
  const Case cases[] = {
      {{"https://", "T1", 0, ""}, "http://o", "managed tunnel public hostname is empty"},
      {{"http:///path", "T1", 0, ""}, "http://o", "managed tunnel public hostname is empty"},
      {{"https://h.example", "T1", 0, ""}, " / ", "managed tunnel origin url is empty"},
      {{"https://h.example", "-T1", 0, ""}, "http://o", "managed tunnel binding is incomplete"},
      {{"https://h.example", "T1\nx", 0, ""}, "http://o", "managed tunnel binding is incomplete"},
      {{"https://h x", "T1", 0, ""}, "http://o", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding.public_base_url + " " + c.origin);
    base::Error err = store_.WriteRunnerConfig(c.binding, c.origin);
    ASSERT_TRUE(err);
    if (*c.error) {
      EXPECT_EQ(err.message(), c.error);
    }
    EXPECT_EQ(ReadOrEmpty(store_.RunnerConfigPath()), before);
  }
}

TEST_F(StoreTest, LoadBindingNeedsBindingAndSecret) {
  // An empty store has no binding.
  EXPECT_TRUE(base::Is(store_.LoadBinding().err, ErrBindingNotFound));

  auto answer = TokenAnswer();
  ASSERT_FALSE(store_.SaveBinding(BindingOf(answer), answer));
  ASSERT_FALSE(base::RemoveIfExists(store_.TokenPath()));
  // binding.json alone: not found.
  EXPECT_TRUE(base::Is(store_.LoadBinding().err, ErrBindingNotFound));
  // A directory in place of the credentials file counts as none.
  ASSERT_FALSE(base::MkdirAll(store_.CredentialsPath(), 0700));
  EXPECT_TRUE(base::Is(store_.LoadBinding().err, ErrBindingNotFound));
  EXPECT_FALSE(store_.HasCredentialsFile());
  ASSERT_FALSE(base::RemoveIfExists(store_.CredentialsPath()));

  // A blank token file is no token.
  ASSERT_FALSE(base::WriteFile(store_.TokenPath(), " \n", 0600));
  EXPECT_TRUE(base::Is(store_.LoadBinding().err, ErrBindingNotFound));

  // Undecodable content is an error of its own.
  ASSERT_FALSE(base::WriteFile(store_.TokenPath(), "tok\n", 0600));
  // tokenVersion as a string cannot be decoded; this is a real error, distinct from not found.
  ASSERT_FALSE(base::WriteFile(store_.BindingPath(), "{\"tokenVersion\":\"3\"}", 0600));
  auto bad = store_.LoadBinding();
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(base::Is(bad.err, ErrBindingNotFound));

  // Blank fields in binding.json: not found.
  ASSERT_FALSE(base::WriteFile(store_.BindingPath(), "{\"publicBaseUrl\":\"https://h.example\",\"tunnelId\":\" \"}", 0600));
  EXPECT_TRUE(base::Is(store_.LoadBinding().err, ErrBindingNotFound));

  // A binding or token file that is there but cannot be read is an error of
  // its own, not a missing binding.
  for (const std::string& unreadable : {store_.TokenPath(), store_.BindingPath()}) {
    SCOPED_TRACE(unreadable);
    ASSERT_FALSE(store_.SaveBinding(BindingOf(answer), answer));
    ASSERT_TRUE(store_.LoadBinding().ok());
    ASSERT_FALSE(base::RemoveIfExists(unreadable));
    ASSERT_FALSE(base::MkdirAll(unreadable, 0700));
    auto res = store_.LoadBinding();
    EXPECT_TRUE(res.err);
    EXPECT_FALSE(base::Is(res.err, ErrBindingNotFound)) << res.err.message();
    ASSERT_FALSE(base::RemoveAll(unreadable));
  }
}

// Each file the store reads, replaced by what is no small regular file: the
// read fails at once with the file's own error (never "not found", which
// would invite a fresh identity or binding), and the file stays as it is.
TEST_F(StoreTest, FilesThatAreNoSmallRegularFileAreRefusedAtOnce) {
  enum class Read { kIdentity, kBinding, kToken, kCredentials };
  const struct {
    const char* name;
    Read read;
  } files[] = {{"identity", Read::kIdentity}, {"binding", Read::kBinding}, {"token", Read::kToken},
               {"credentials", Read::kCredentials}};
  // Each case gets its own configuration directory, so a file planted earlier cannot affect a
  // later case.
  int n = 0;
  for (const auto& f : files) {
    for (const auto& c : testing::kHostileFiles) {
      SCOPED_TRACE(std::string(f.name) + " " + c.name);
      Store store = NewNamedStore(dir_.Join("cfg" + std::to_string(n++)), "managed-tunnel");
      ASSERT_TRUE(store.EnsureIdentity().ok());
      // The token carries the sentinel so the check below can show no error message echoes file
      // contents.
      RedeemResponse answer = TokenAnswer("tok-" + std::string(testing::kHostileSentinel));
      if (f.read == Read::kCredentials) answer = CredentialsAnswer();
      ASSERT_FALSE(store.SaveBinding(BindingOf(answer), answer));
      ASSERT_TRUE(store.LoadBinding().ok());
      const std::string path = f.read == Read::kIdentity  ? store.IdentityPath()
                               : f.read == Read::kBinding ? store.BindingPath()
                               : f.read == Read::kToken   ? store.TokenPath()
                                                          : store.CredentialsPath();
      // Padded with blanks, what the file holds now would still be read as it is.
      testing::PlantHostileFile(path, c.kind, kMaxStoreFileBytes, ReadOrEmpty(path));
      // The file type is noted before the load so the test can show the store left the planted
      // file in place.
      const mode_t type = testing::FileTypeOf(path);

      // The load must return promptly on the planted file; a read that waits on it fails the test.
      base::Error err = testing::ReturnsPromptly(c.name, [&] {
        return f.read == Read::kIdentity ? store.EnsureIdentity().err : store.LoadBinding().err;
      });
      ASSERT_TRUE(err);
      // The credentials form was saved, so no token file exists; with the credentials a directory,
      // there is nothing configured.
      if (f.read == Read::kCredentials && c.kind == testing::Hostile::kDirectory) {
        // A directory is no credentials file: with no token either, nothing is configured.
        EXPECT_TRUE(base::Is(err, ErrBindingNotFound)) << err.message();
      } else {
        // The message names the file, and matches neither not found nor ErrNotExist, so callers
        // will not create a fresh identity or binding.
        EXPECT_NE(err.message().find(path), std::string::npos) << err.message();
        EXPECT_FALSE(base::Is(err, ErrBindingNotFound)) << err.message();
        EXPECT_FALSE(base::Is(err, base::ErrNotExist)) << err.message();
      }
      EXPECT_EQ(err.message().find(testing::kHostileSentinel), std::string::npos) << err.message();
      EXPECT_EQ(testing::FileTypeOf(path), type);
    }
  }
}

TEST_F(StoreTest, ClearBindingKeepsIdentity) {
  ASSERT_TRUE(store_.EnsureIdentity().ok());
  auto answer = CredentialsAnswer();
  ASSERT_FALSE(store_.SaveBinding(BindingOf(answer), answer));
  // A token file beside the credentials, so the clear is shown to remove both forms at once.
  ASSERT_FALSE(base::WriteFile(store_.TokenPath(), "tok\n", 0600));
  ASSERT_FALSE(store_.ClearBinding());
  EXPECT_EQ(DirEntries(store_.RootDir()), std::vector<std::string>{"identity.json"});
  EXPECT_FALSE(store_.ClearBinding());  // nothing left to remove is not an error
  EXPECT_TRUE(base::Is(store_.LoadBinding().err, ErrBindingNotFound));
}

// Removal runs binding.json, token, credentials, runner config and stops at the first failure;
// binding.json goes first, so a cut-off clear never leaves a binding whose files are partly gone.
TEST_F(StoreTest, ClearBindingStopsAtTheFirstFileItCannotRemove) {
  ASSERT_TRUE(store_.EnsureIdentity().ok());
  // The order of removal: what comes before a file that cannot go is gone,
  // what comes after it stays.
  const std::vector<std::string> order = {store_.BindingPath(), store_.TokenPath(), store_.CredentialsPath(),
                                          store_.RunnerConfigPath()};
  for (size_t blocked = 0; blocked < order.size(); ++blocked) {
    SCOPED_TRACE(order[blocked]);
    for (size_t i = 0; i < order.size(); ++i) {
      if (i == blocked) {
        // A directory with an entry in it cannot be removed as a file, which blocks that step of
        // the clear.
        ASSERT_FALSE(base::MkdirAll(order[i] + "/kept", 0700));
      } else {
        ASSERT_FALSE(base::WriteFile(order[i], "x", 0600));
      }
    }
    EXPECT_TRUE(store_.ClearBinding());
    // Blocking index 1, for example: binding.json is gone while the token, credentials and runner
    // config remain.
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(base::PathExists(order[i]), i >= blocked) << order[i];
    EXPECT_TRUE(base::PathExists(store_.IdentityPath()));
    // Removing the blockage lets a second clear finish, leaving the directory clean for the next
    // round.
    ASSERT_FALSE(base::RemoveAll(order[blocked]));
    ASSERT_FALSE(store_.ClearBinding());
  }
}

TEST_F(StoreTest, FailedWritesLeaveNoTemporaryFiles) {
  auto creds = CredentialsAnswer();
  // A directory where the credentials file goes makes that write fail after
  // binding.json was written; the temporary file is gone.
  ASSERT_FALSE(base::MkdirAll(store_.CredentialsPath() + "/x", 0700));
  base::Error err = store_.SaveBinding(BindingOf(creds), creds);
  ASSERT_TRUE(err);
  for (const auto& name : DirEntries(store_.RootDir())) {
    EXPECT_FALSE(base::Contains(name, ".tmp")) << name;
  }
  // binding.json from this failed save remains; only the temporary files are cleaned up.
  EXPECT_TRUE(base::PathExists(store_.BindingPath()));

  // A configuration directory below a regular file cannot be created.
  const std::string file = dir_.WriteFile("plain", "x");
  // The configuration directory lies below a regular file, so creating it fails and every write
  // reports an error.
  Store blocked = NewNamedStore(file + "/cfg", "managed-tunnel");
  EXPECT_TRUE(blocked.EnsureIdentity().err);
  auto token = TokenAnswer();
  EXPECT_TRUE(blocked.SaveBinding(BindingOf(token), token));
}

TEST_F(StoreTest, StoreWithoutConfigDirectoryWritesNothing) {
  // A blank configuration directory with a supplied error: that error is what each write reports.
  Store none("  ", "managed-tunnel", base::Error::New("$HOME is not defined"));
  auto token = TokenAnswer();
  EXPECT_EQ(none.SaveBinding(BindingOf(token), token).message(), "$HOME is not defined");
  EXPECT_EQ(none.EnsureIdentity().err.message(), "$HOME is not defined");
  EXPECT_FALSE(none.LoadBinding().ok());
  // The load fails without ErrBindingNotFound, so a missing directory does not look like an
  // unconfigured tunnel.
  EXPECT_FALSE(base::Is(none.LoadBinding().err, ErrBindingNotFound));
  EXPECT_TRUE(none.WriteRunnerConfig(Binding{"https://h.example", "T1", 0, ""}, "http://o"));
  EXPECT_EQ(none.RootDir(), "");
  // Nothing is created relative to the working directory in place of the blank path.
  EXPECT_FALSE(base::PathExists("managed-tunnel"));

  // Both blank and no error supplied: calls still fail, with the store's own message.
  Store unnamed("", "");
  EXPECT_TRUE(unnamed.EnsureIdentity().err);
}

// Save number n: token form for even n, credentials form for odd n. The
// token, the account tag and the token version all carry n, so a loaded pair
// shows which save each half came from.
RedeemResponse NumberedAnswer(int n) {
  RedeemResponse r = TokenAnswer("tok-" + std::to_string(n));
  r.token_version = n;
  // Odd numbers also carry a token, but credentials win, so those saves load with an empty token.
  if (n % 2 == 1) r.tunnel_credentials = TunnelCredentials{"acct-" + std::to_string(n), "c2VjcmV0", "T1", ""};
  return r;
}

// Empty when the loaded binding and its secret come from the same save.
std::string PairMismatch(const Store& store, const LoadedBinding& loaded) {
  // token_version comes from binding.json, the secret from the token or credentials file;
  // comparing the numbers shows whether they came from one save.
  const std::string n = std::to_string(loaded.binding.token_version);
  if (loaded.token.empty()) {
    auto creds = base::ParseJson(ReadOrEmpty(store.CredentialsPath()));
    if (!creds.ok()) return "unreadable credentials with binding " + n;
    const std::string tag = creds.value.value("AccountTag", "");
    // For example binding 5 with AccountTag acct-5 gives "", but binding 5 beside acct-3 gives
    // "binding 5 with credentials acct-3".
    return tag == "acct-" + n ? "" : "binding " + n + " with credentials " + tag;
  }
  return loaded.token == "tok-" + n ? "" : "binding " + n + " with token " + loaded.token;
}

TEST_F(StoreTest, SavesKilledAtRandomMomentsNeverLeaveAMismatchedPair) {
  std::mt19937 rng(std::random_device{}());
  int torn = 0;
  int loaded_ok = 0;
  for (int kill = 0; kill < 60; ++kill) {
    // The child writes this stamp after its first save completes, so the parent never kills before
    // one full pair exists.
    const std::string stamp = dir_.Join("saves-" + std::to_string(kill));
    // The child works on the inherited copy of store_; the parent only loads after the child is
    // dead, so the in-process locks play no part.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child saves numbered bindings until it is killed.
      for (int n = 2;; ++n) {
        auto answer = NumberedAnswer(n);
        // A failed save exits with status 2 and no test teardown; the WIFSIGNALED check then
        // reports it.
        if (store_.SaveBinding(BindingOf(answer), answer)) ::_exit(2);
        if (n == 2) (void)base::WriteFile(stamp, "", 0600);
      }
    }
    ASSERT_TRUE(WaitUntil([&] { return base::PathExists(stamp); })) << "the saving child never saved";
    // A random delay of 0 to 3000 microseconds spreads the kills across different points of a
    // save.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child failed";

    // Each kill must leave either a matching pair or ErrBindingNotFound; a mismatched pair loading
    // is the failure.
    auto loaded = store_.LoadBinding();
    if (loaded.ok()) {
      ++loaded_ok;
      EXPECT_EQ(PairMismatch(store_, loaded.value), "") << "after kill " << kill;
    } else {
      ++torn;
      EXPECT_TRUE(base::Is(loaded.err, ErrBindingNotFound)) << loaded.err.message();
    }
  }
  // The torn count depends on timing and is only printed; at least one kill must leave a loadable
  // pair.
  EXPECT_GT(loaded_ok, 0);
  std::cout << "kills leaving a torn pair: " << torn << " of 60\n";
}

TEST_F(StoreTest, TornPairIsNotConfiguredAndNeverUsed) {
  auto first = NumberedAnswer(2);
  ASSERT_FALSE(store_.SaveBinding(BindingOf(first), first));
  const std::string binding_two = ReadOrEmpty(store_.BindingPath());
  auto second = NumberedAnswer(4);
  ASSERT_FALSE(store_.SaveBinding(BindingOf(second), second));
  ASSERT_TRUE(store_.LoadBinding().ok());

  // binding.json of one save beside the token of another.
  ASSERT_FALSE(base::WriteFile(store_.BindingPath(), binding_two, 0600));
  auto torn = store_.LoadBinding();
  ASSERT_FALSE(torn.ok());
  EXPECT_TRUE(base::Is(torn.err, ErrBindingTorn));
  // ErrBindingTorn wraps ErrBindingNotFound, so callers checking only not found treat a torn pair
  // as not configured.
  EXPECT_TRUE(base::Is(torn.err, ErrBindingNotFound));
  EXPECT_TRUE(base::Contains(torn.err.message(), "does not match")) << torn.err.message();

  // The binding's secret missing altogether, or credentials of another save.
  ASSERT_FALSE(base::RemoveIfExists(store_.TokenPath()));
  EXPECT_TRUE(base::Is(store_.LoadBinding().err, ErrBindingNotFound));
  auto creds = NumberedAnswer(5);
  ASSERT_FALSE(store_.SaveBinding(BindingOf(creds), creds));
  // Save 5 left credentials; binding.json of save 2 holds the digest of tok-2, which they do not
  // match.
  ASSERT_FALSE(base::WriteFile(store_.BindingPath(), binding_two, 0600));
  EXPECT_TRUE(base::Is(store_.LoadBinding().err, ErrBindingTorn));

  // A binding.json written before the digest was kept still loads.
  ASSERT_FALSE(base::WriteFile(store_.BindingPath(),
                               "{\"publicBaseUrl\":\"https://h.example\",\"tunnelId\":\"T1\",\"tokenVersion\":5}", 0600));
  auto legacy = store_.LoadBinding();
  ASSERT_TRUE(legacy.ok()) << legacy.err.message();
  EXPECT_EQ(legacy.value.binding.token_version, 5);
}

TEST_F(StoreTest, TemporaryFilesOfKilledWritesAreSweptOnOpenAndClear) {
  ASSERT_TRUE(store_.EnsureIdentity().ok());
  auto answer = TokenAnswer();
  ASSERT_FALSE(store_.SaveBinding(BindingOf(answer), answer));
  const std::string root = store_.RootDir();
  // Left by writes of an earlier process, one per file and form; they hold
  // an old token.
  const std::vector<std::string> stale = {".binding.json.tmp-0a1b", ".tunnel-token.txt.tmp-77",
                                          "tunnel-token.txt.20260102030405.tmp", ".tunnel-credentials.json.tmp-1",
                                          ".cloudflared-config.yml.tmp-2", ".identity.json.tmp-3"};
  // Each stale file matches a store file under either temporary name pattern: ".name.tmp-suffix"
  // or "name.stamp.tmp".
  for (const auto& name : stale) WriteStaleFile(base::JoinPath({root, name}), "tok-OLD-SECRET\n");
  // A write in progress now is left alone by an open.
  ASSERT_FALSE(base::WriteFile(base::JoinPath({root, ".tunnel-token.txt.tmp-live"}), "tok-live\n", 0600));

  // Opening the store through LoadBinding sweeps the stale files, leaving the live one and the
  // real files.
  ASSERT_TRUE(store_.LoadBinding().ok());
  EXPECT_EQ(DirEntries(root), (std::vector<std::string>{".tunnel-token.txt.tmp-live", "binding.json",
                                                        "cloudflared-config.yml", "identity.json", "tunnel-token.txt"}));

  WriteStaleFile(base::JoinPath({root, ".identity.json.tmp-4"}), "{}");
  // EnsureIdentity sweeps as well, removing the stale identity temporary file.
  ASSERT_TRUE(store_.EnsureIdentity().ok());
  EXPECT_FALSE(base::PathExists(base::JoinPath({root, ".identity.json.tmp-4"})));

  // Clearing removes every temporary file of the binding, of any age.
  WriteStaleFile(base::JoinPath({root, ".binding.json.tmp-5"}), "{}");
  // Clearing removes temporary files regardless of age, including the live one kept above.
  ASSERT_FALSE(store_.ClearBinding());
  EXPECT_EQ(DirEntries(root), std::vector<std::string>{"identity.json"});
}

}  // namespace
}  // namespace larkspindle::tunnel
