/*
 * Unit tests for the shell's smaller parts: file trees and content types, the shell marker put
 * into a page's head, the access checks (Host, Origin, cookie, socket secrets offered as
 * subprotocols, launch codes), the launch page directory and file URLs, positional call arguments,
 * and the method registry. Most tests are tables that check each input against its expected output
 * and name the input when a check fails.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "desktop-app/internal/shell/access.h"
#include "desktop-app/internal/shell/file_tree.h"
#include "desktop-app/internal/shell/launch_page.h"
#include "desktop-app/internal/shell/registry.h"
#include "testing/temp_dir.h"

namespace larkspindle::shell {
namespace {

// Sub must cut the prefix and keep only paths under "frontend-vue3/dist/".
// "frontend-vue3/distant.txt" shares the text but not the slash, and "other/readme.txt" lies
// elsewhere.
TEST(FileTree, SubtreeOrWholeTree) {
  FileTree carried = FileTree::FromMap({{"frontend-vue3/dist/index.html", "<html>"},
                                        {"frontend-vue3/dist/assets/a.js", "a"},
                                        {"frontend-vue3/distant.txt", "x"},
                                        {"other/readme.txt", "r"}});
  auto sub = carried.Sub("frontend-vue3/dist");
  ASSERT_FALSE(sub.err);
  // Paths come back in map order, so "assets/a.js" sorts before "index.html".
  EXPECT_EQ(sub.value.Paths(), (std::vector<std::string>{"assets/a.js", "index.html"}));
  ASSERT_NE(sub.value.Find("index.html"), nullptr);
  EXPECT_EQ(*sub.value.Find("index.html"), "<html>");
  EXPECT_EQ(sub.value.Find("frontend-vue3/distant.txt"), nullptr);

  FileTree flat = FileTree::FromMap({{"index.html", "<html>"}, {"assets/a.js", "a"}});
  // A tree that is already flat has nothing below the directory, so Sub fails and SubOrWhole
  // returns the whole tree.
  auto missing = flat.Sub("frontend-vue3/dist");
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.message(), "open frontend-vue3/dist: file does not exist");
  EXPECT_EQ(flat.SubOrWhole("frontend-vue3/dist").Paths(), flat.Paths());
  // Two of carried's four files lie below the directory.
  EXPECT_EQ(carried.SubOrWhole("frontend-vue3/dist").size(), 2u);
}

TEST(FileTree, EmbeddedFilesAreReferencedNotCopied) {
  static constexpr std::string_view kData = "console.log(1)";
  FileTree tree(std::vector<EmbeddedFile>{{"dist/a.js", kData}});
  auto sub = tree.Sub("dist");
  ASSERT_FALSE(sub.err);
  // Comparing data() pointers rather than contents shows that the subtree views the same static
  // bytes.
  EXPECT_EQ(sub.value.Find("a.js")->data(), kData.data());
}

TEST(ContentType, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-DAoFPWU2.js", "text/javascript; charset=utf-8"},
      {"assets/x.CSS", "text/css; charset=utf-8"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"f.woff2", "font/woff2"},
      {"m.json", "application/json"},
      {"noext", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"},
      {"x.unknown", "application/octet-stream"},
  };
  // "noext" and "dir.d/noext" have no dot after their last slash, so neither has an extension.
  // "x.CSS" shows the extension is lower-cased before lookup.
  for (const auto& [path, want] : cases) EXPECT_EQ(ContentTypeFor(path), want) << path;
}

// The marker goes right after the first head tag, matched regardless of case and with or without
// attributes. "<header>" is not taken for a head tag, and a page without a head gets the marker in
// front.
TEST(ShellMarker, InsertedRightAfterHead) {
  const std::string m = "<meta name=\"larkspindle-shell\" content=\"1\">";
  const std::pair<std::string, std::string> cases[] = {
      {"<html><head><title>t</title></head></html>", "<html><head>" + m + "<title>t</title></head></html>"},
      {"<HTML><HEAD lang=x>\n<title>", "<HTML><HEAD lang=x>" + m + "\n<title>"},
      {"<header></header><head><b>", "<header></header><head>" + m + "<b>"},
      {"<body>no head</body>", m + "<body>no head</body>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(InsertShellMarker(in), want) << in;
  // With the session's socket secret beside the marker.
  EXPECT_EQ(InsertShellMarker("<head><title>t</title>", "c2VjcmV0"),
            "<head>" + m + "<meta name=\"larkspindle-socket\" content=\"c2VjcmV0\"><title>t</title>");
}

// A secret is returned only when "larkspindle" itself is offered beside exactly one
// "larkspindle.secret." entry, in either order and with spaces trimmed. A secret alone, two
// secrets, another protocol in place of ours, or a name that differs in case all give "".
TEST(Access, TheSocketSecretIsOfferedBesideOurProtocol) {
  const std::pair<const char*, const char*> cases[] = {
      {"larkspindle, larkspindle.secret.abc", "abc"},
      {"larkspindle.secret.abc,larkspindle", "abc"},
      {" larkspindle ,  larkspindle.secret.a-b_c ", "a-b_c"},
      {"larkspindle.secret.abc", ""},
      {"larkspindle", ""},
      {"larkspindle, larkspindle.secret.abc, larkspindle.secret.def", ""},
      {"chat, larkspindle.secret.abc", ""},
      {"Larkspindle, larkspindle.secret.abc", ""},
      {"", ""},
  };
  for (const auto& [offered, want] : cases) EXPECT_EQ(OfferedSocketSecret(offered), want) << offered;
}

TEST(Access, HostOriginAndCookie) {
  EXPECT_TRUE(HostAllowed("127.0.0.1:17870", 17870));
  EXPECT_TRUE(HostAllowed("localhost:17870", 17870));
  EXPECT_TRUE(HostAllowed("LocalHost:17870", 17870));
  EXPECT_TRUE(HostAllowed("127.0.0.1", 80));
  // Refused: a wrong port, another loopback or any-address, IPv6, any other name, a trailing dot
  // or space, or no port when the port is not 80.
  for (const char* h : {"", "127.0.0.1", "127.0.0.1:17871", "127.0.0.2:17870", "[::1]:17870", "0.0.0.0:17870",
                        "evil.example:17870", "localhost.:17870", "127.0.0.1:17870 "}) {
    EXPECT_FALSE(HostAllowed(h, 17870)) << h;
  }
  EXPECT_TRUE(OriginAllowed("http://127.0.0.1:17870", "127.0.0.1:17870"));
  EXPECT_TRUE(OriginAllowed("http://localhost:17870", "localhost:17870"));
  // Another scheme, port or host, a trailing slash, or "null" fails. localhost is refused here
  // because the host given is 127.0.0.1.
  for (const char* o : {"", "null", "https://127.0.0.1:17870", "http://localhost:17870", "http://127.0.0.1:17871",
                        "http://127.0.0.1:17870/"}) {
    EXPECT_FALSE(OriginAllowed(o, "127.0.0.1:17870")) << o;
  }
  EXPECT_FALSE(OriginAllowed("http://", ""));
  // Names are matched whole: "xlarkspindle_session" does not count as "larkspindle_session".
  EXPECT_EQ(CookieValue("a=1; larkspindle_session=tok; b=2", "larkspindle_session"), "tok");
  EXPECT_EQ(CookieValue("xlarkspindle_session=tok", "larkspindle_session"), "");
  EXPECT_EQ(CookieValue("", "larkspindle_session"), "");
}

TEST(Access, LaunchCodesAreSingleUseAndShortLived) {
  // The fake clock lets the test pass the two-minute code lifetime without waiting.
  auto clock = std::make_shared<base::FakeClock>(std::chrono::system_clock::now());
  AccessGate gate(std::chrono::minutes(2), clock);
  const std::string a = gate.NewLaunchCode();
  const std::string b = gate.NewLaunchCode();
  const std::string c = gate.NewLaunchCode();
  EXPECT_NE(a, b);
  EXPECT_GE(a.size(), 43u);
  EXPECT_FALSE(gate.RedeemLaunchCode("").has_value());
  // A code with its first character missing is refused, and so is the empty string.
  EXPECT_FALSE(gate.RedeemLaunchCode(a.substr(1)).has_value());
  auto grant = gate.RedeemLaunchCode(a);
  ASSERT_TRUE(grant.has_value());
  // Redeeming yields a session token that differs from the code, so the code itself opens no
  // session.
  EXPECT_NE(grant->token, a);
  EXPECT_TRUE(gate.ValidSession(grant->token, grant->prefix));
  EXPECT_FALSE(gate.ValidSession(a, grant->prefix));
  EXPECT_FALSE(gate.ValidSession("", grant->prefix));
  // A code can be redeemed once; the second try fails.
  EXPECT_FALSE(gate.RedeemLaunchCode(a).has_value());

  // Each session has a prefix of its own (128 random bits, base64url), and
  // its token is good with that prefix alone.
  auto other = gate.RedeemLaunchCode(c);
  ASSERT_TRUE(other.has_value());
  for (const auto* g : {&*grant, &*other}) {
    EXPECT_GE(g->prefix.size(), 22u);
    EXPECT_EQ(g->prefix.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  // A token from one session is refused with the other session's prefix.
  EXPECT_NE(grant->prefix, other->prefix);
  EXPECT_FALSE(gate.ValidSession(grant->token, other->prefix));
  EXPECT_FALSE(gate.ValidSession(other->token, grant->prefix));
  EXPECT_FALSE(gate.ValidSession(grant->token, ""));

  // Each has a socket secret of its own, good with its prefix alone and
  // handed out only for its token and prefix.
  EXPECT_GE(grant->socket_secret.size(), 43u);
  EXPECT_NE(grant->socket_secret, other->socket_secret);
  EXPECT_NE(grant->socket_secret, grant->token);
  // SocketSecret hands out the secret only for a matching token and prefix. ValidSocketSecret
  // checks a secret against a single prefix and does not accept the token in its place.
  EXPECT_EQ(gate.SocketSecret(grant->token, grant->prefix), grant->socket_secret);
  EXPECT_FALSE(gate.SocketSecret(grant->token, other->prefix).has_value());
  EXPECT_FALSE(gate.SocketSecret("", grant->prefix).has_value());
  EXPECT_TRUE(gate.ValidSocketSecret(grant->prefix, grant->socket_secret));
  EXPECT_FALSE(gate.ValidSocketSecret(other->prefix, grant->socket_secret));
  EXPECT_FALSE(gate.ValidSocketSecret(grant->prefix, grant->token));
  EXPECT_FALSE(gate.ValidSocketSecret(grant->prefix, ""));

  // After two minutes, b, which was never redeemed, no longer works, while the session made from a
  // stays valid.
  clock->Advance(std::chrono::minutes(2));
  EXPECT_FALSE(gate.RedeemLaunchCode(b).has_value());
  EXPECT_TRUE(gate.ValidSession(grant->token, grant->prefix));  // a session outlives its code
}

// The runtime directory is used only for an absolute path to a real directory owned by this user
// with mode exactly 0700. Every other case, links included, gives the fallback.
TEST(LaunchPage, TheRuntimeDirectoryIsTakenOnlyWhenItIsUsable) {
  testing::TempDir tmp;
  const std::string run = tmp.Join("run");
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  const std::string file = tmp.WriteFile("file", "x", 0600);
  // Ours, but others may write into it or read it.
  const std::string shared = tmp.Join("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // chmod follows mkdir because the umask can clear bits at creation, but not in chmod.
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const std::string readable = tmp.Join("readable");
  ASSERT_EQ(::mkdir(readable.c_str(), 0755), 0);
  const std::string link = tmp.Join("link");
  // The link points at run, which passes on its own, so only the link itself can be the reason for
  // refusing it.
  ASSERT_EQ(::symlink(run.c_str(), link.c_str()), 0);
  struct Case {
    const char* name;
    std::optional<std::string> runtime;  // nothing: unset
    std::string want;
  };
  std::vector<Case> cases = {
      {"unset", std::nullopt, "/fallback"},
      {"empty", "", "/fallback"},
      {"relative", "run", "/fallback"},
      {"missing", tmp.Join("missing"), "/fallback"},
      {"a file", file, "/fallback"},
      {"a directory of ours", run, run + "/larkspindle"},
      {"ours, writable by all", shared, "/fallback"},
      {"ours, readable by all", readable, "/fallback"},
      {"a link to a directory of ours", link, "/fallback"},
  };
  // Only root can hand a directory to another owner, so this case runs only as root.
  if (::geteuid() == 0) {
    const std::string theirs = tmp.Join("theirs");
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    cases.push_back({"another user's", theirs, "/fallback"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.runtime ? testing::ScopedEnv("XDG_RUNTIME_DIR", *c.runtime) : testing::ScopedEnv::Unset("XDG_RUNTIME_DIR");
    EXPECT_EQ(LaunchPageDir("/fallback"), c.want);
  }
}

// A space, '#', '%', '?' and non-ASCII bytes are percent-escaped, the last as their UTF-8 bytes,
// while '/', '_' and '-' stay as they are.
TEST(LaunchPage, FileUrlsAreEscaped) {
  const std::pair<const char*, const char*> cases[] = {
      {"/run/user/1000/larkspindle/launch-a_b-c.html", "file:///run/user/1000/larkspindle/launch-a_b-c.html"},
      {"/home/me/Library/Application Support/LarkSpindle/runtime/browser-launch/launch-x.html",
       "file:///home/me/Library/Application%20Support/LarkSpindle/runtime/browser-launch/launch-x.html"},
      {"/home/a#b%c?d/x.html", "file:///home/a%23b%25c%3Fd/x.html"},
      {"/home/用户/x.html", "file:///home/%E7%94%A8%E6%88%B7/x.html"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(FileUrl(path), want) << path;
}

// Arguments are read by position. A null or a missing index reads as a zero value without an
// error, and a field absent from an object leaves the caller's variable as it was ("kept").
TEST(CallArgs, DecodesPositionalArguments) {
  const base::Json args = base::Json::parse(R"(["serial-1", true, {"mode":"public","port":"18787","extra":1}, null])");
  CallArgs a(args);
  EXPECT_EQ(a.String(0), "serial-1");
  EXPECT_TRUE(a.Bool(1));
  std::string mode, port, missing = "kept";
  a.Object(2, "main.BackendRequest", [&](base::JsonObjectReader& r) {
    r.String("mode", mode);
    r.String("port", port);
    r.String("customURL", missing);
  });
  EXPECT_EQ(mode, "public");
  EXPECT_EQ(port, "18787");
  EXPECT_EQ(missing, "kept");
  EXPECT_EQ(a.String(3), "");  // null: zero
  EXPECT_EQ(a.String(9), "");  // missing: zero
  EXPECT_FALSE(a.Bool(9));
  EXPECT_FALSE(a.err());
}

// Each wrong type sets an error naming the JSON type found and the type wanted, and for an object
// field also the struct and field.
TEST(CallArgs, WrongTypesAreErrors) {
  struct Case {
    const char* args;
    std::function<void(CallArgs&)> read;
    const char* want;
  } cases[] = {
      {R"([5])", [](CallArgs& a) { a.String(0); }, "json: cannot unmarshal number into Go value of type string"},
      {R"(["yes"])", [](CallArgs& a) { a.Bool(0); }, "json: cannot unmarshal string into Go value of type bool"},
      {R"({"a":1})", [](CallArgs& a) { a.String(0); },
       "json: cannot unmarshal object into Go value of type []interface {}"},
      {R"([{"port":18787}])",
       [](CallArgs& a) {
         a.Object(0, "main.BackendRequest", [](base::JsonObjectReader& r) {
           std::string port;
           r.String("port", port);
         });
       },
       "json: cannot unmarshal number into Go struct field BackendRequest.port of type string"},
      {R"(["x"])", [](CallArgs& a) { a.Object(0, "main.InstallerRequest", [](base::JsonObjectReader&) {}); },
       "json: cannot unmarshal string into Go value of type main.InstallerRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const base::Json args = base::Json::parse(c.args);
    CallArgs a(args);
    c.read(a);
    ASSERT_TRUE(a.err());
    EXPECT_EQ(a.err().message(), c.want);
    // Once set, the error stays: a later read returns a zero value and leaves the first message in
    // place.
    EXPECT_EQ(a.String(0), "");  // the first error sticks
    EXPECT_EQ(a.err().message(), c.want);
  }
}

// Registering a name again replaces its handler, so "B" answers 3, not 1; Names comes back sorted,
// with no duplicates.
TEST(MethodRegistry, OnlyRegisteredMethodsExist) {
  MethodRegistry r;
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.Find("GetSnapshot"), nullptr);
  r.Register("B", [](const base::Json&) -> base::Result<base::Json> { return base::Json(1); });
  r.Register("A", [](const base::Json&) -> base::Result<base::Json> { return base::Json(2); });
  r.Register("B", [](const base::Json&) -> base::Result<base::Json> { return base::Json(3); });
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ((*r.Find("B"))(base::Json::array()).value, 3);
}

}  // namespace
}  // namespace larkspindle::shell
