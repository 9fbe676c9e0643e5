/*
 * Checks the generator against a small fixture of bound methods. `BindFixture` binds the fixture's
 * methods into a real `MethodRegistry` through a `MethodBinder`. The binder's signatures and
 * shapes are then fed to `MethodTable` and `TypeDeclarations`, and their exact text is compared.
 * One test builds a second record under an existing Go name to force a refusal. The last test runs
 * the built program into a temp directory and compares its three files with the committed copies.
 */
#include "desktop-app/apigen/generate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-app/internal/shell/registry.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/record.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"

namespace larkspindle::apigen {
namespace {

// A flat record: its `int64_t` member comes out as a TypeScript `number`.
struct Leaf {
  std::string id;
  int64_t count = 0;
};
// Gives the binder the record's Go name `fixture.Leaf`, which `TypeDeclarations` splits into
// namespace `fixture` and interface `Leaf`.
constexpr auto JsonFields(const Leaf*) {
  return base::Record<Leaf>("fixture.Leaf", base::Field("id", &Leaf::id), base::Field("count", &Leaf::count));
}

// A record that holds itself.
struct Node {
  std::string name;
  std::vector<Node> children;
};
// `children` under `kOmit` is written as the optional key `children?: fixture.Node[]`, referring
// back to the record itself.
constexpr auto JsonFields(const Node*) {
  return base::Record<Node>("fixture.Node", base::Field("name", &Node::name),
                            base::Field("children", &Node::children, base::Empty::kOmit));
}

// Every kind of member under every empty rule that changes its type.
struct Request {
  std::string mode;
  bool on = false;
  double ratio = 0;
  Leaf leaf;
  std::vector<Leaf> leaves;
  std::vector<std::string> tags;
  std::optional<Leaf> maybe;
  std::shared_ptr<const Leaf> shared;
  std::map<std::string, std::string> labels;
  std::vector<Leaf> nullable;
  std::optional<Leaf> nullable_maybe;
  base::Json raw;
  std::string odd;
};
constexpr auto JsonFields(const Request*) {
  using R = Request;
  using base::Empty;
  using base::Field;
  // Each field pairs a member type with an empty rule. `ratio` under `kOmit` becomes `ratio?:
  // number`. `shared`, already nullable, loses its null under `kOmit`. `nullable` under `kNull`
  // gains `| null`, while `nullableMaybe`, already nullable, gains nothing. `raw` becomes
  // `unknown`, and `odd-key` is quoted because it is not an identifier.
  return base::Record<R>("main.Request", Field("mode", &R::mode), Field("on", &R::on),
                         Field("ratio", &R::ratio, Empty::kOmit), Field("leaf", &R::leaf),
                         Field("leaves", &R::leaves, Empty::kOmit), Field("tags", &R::tags), Field("maybe", &R::maybe),
                         Field("shared", &R::shared, Empty::kOmit), Field("labels", &R::labels),
                         Field("nullable", &R::nullable, Empty::kNull),
                         Field("nullableMaybe", &R::nullable_maybe, Empty::kNull), Field("raw", &R::raw),
                         Field("odd-key", &R::odd));
}

// Another record under a Go type name that Leaf already carries.
struct OtherLeaf {
  std::string id;
};
constexpr auto JsonFields(const OtherLeaf*) {
  // Reuses Leaf's Go name with different fields, so binding both must make `TypeDeclarations`
  // fail.
  return base::Record<OtherLeaf>("fixture.Leaf", base::Field("id", &OtherLeaf::id));
}

struct Fixture {
  // Returning `base::Result` is what marks `List` as `fails: true` in the table.
  base::Result<std::vector<Leaf>> List(const Request&, const std::string&) { return std::vector<Leaf>{}; }
  Node Tree() { return {}; }
  bool Toggle(bool on) { return on; }
  OtherLeaf Other() { return {}; }
};

// `registry` must be declared before `binder`, since members are built in declaration order and
// the binder is constructed from the registry.
struct Bound {
  shell::MethodRegistry registry;
  lifecycle::MethodBinder binder{registry};
};

// Binds in the order `Toggle`, `List`, `Tree`, which is not by name, so the tests also prove the
// outputs are sorted.
std::unique_ptr<Bound> BindFixture(bool with_conflict = false) {
  auto bound = std::make_unique<Bound>();
  auto fixture = std::make_shared<Fixture>();
  bound->binder.Bind("Toggle", fixture, &Fixture::Toggle);
  bound->binder.Bind("List", fixture, &Fixture::List);
  bound->binder.Bind("Tree", fixture, &Fixture::Tree);
  // Only with `with_conflict` does a method carry `OtherLeaf`, bringing the second `fixture.Leaf`
  // record.
  if (with_conflict) bound->binder.Bind("Other", fixture, &Fixture::Other);
  return bound;
}

TEST(Apigen, TheTableHasOneLinePerMethodByName) {
  auto bound = BindFixture();
  // Rows appear sorted by name. Every row but the last ends in a comma, and `Tree` with no
  // arguments gives an empty `args` list.
  EXPECT_EQ(MethodTable(bound->binder.signatures()),
            "[\n"
            R"(  {"name": "List", "args": ["main.Request", "string"], "result": "[]fixture.Leaf", "fails": true, "built": true},)"
            "\n"
            R"(  {"name": "Toggle", "args": ["bool"], "result": "bool", "fails": false, "built": true},)"
            "\n"
            R"(  {"name": "Tree", "args": [], "result": "fixture.Node", "fails": false, "built": true})"
            "\n]\n");
}

TEST(Apigen, TypeDeclarationsFollowTheFieldTables) {
  auto bound = BindFixture();
  auto text = TypeDeclarations(bound->binder.shapes());
  // Stops here on failure so `text.value` is never read from an error.
  ASSERT_TRUE(text.ok()) << text.err.message();
  // Namespaces and records by name; members in declaration order; an
  // omitted empty value makes the key optional, a null one adds null.
  EXPECT_NE(text.value.find(R"(export namespace fixture {
  export interface Leaf {
    id: string
    count: number
  }

  export interface Node {
    name: string
    children?: fixture.Node[]
  }
}

export namespace main {
  export interface Request {
    mode: string
    on: boolean
    ratio?: number
    leaf: fixture.Leaf
    leaves?: fixture.Leaf[]
    tags: string[]
    maybe: fixture.Leaf | null
    shared?: fixture.Leaf
    labels: Record<string, string>
    nullable: fixture.Leaf[] | null
    nullableMaybe: fixture.Leaf | null
    raw: unknown
    "odd-key": string
  }
}
)"),
            std::string::npos)
      << text.value;
  // A record argument may leave keys out; an empty list result is written as null.
  EXPECT_NE(text.value.find(R"(export interface Api {
  List(request: Input<main.Request>, arg2: string): Promise<fixture.Leaf[] | null>
  Toggle(arg1: boolean): Promise<boolean>
  Tree(): Promise<fixture.Node>
}
)"),
            std::string::npos)
      << text.value;
  EXPECT_NE(text.value.find("export const api: Api\n"), std::string::npos);
  // The header of the declarations names the regeneration command.
  EXPECT_NE(text.value.find(kRegenerateCommand), std::string::npos);
}

TEST(Apigen, TwoRecordsUnderOneGoNameAreRefused) {
  auto bound = BindFixture(true);
  auto text = TypeDeclarations(bound->binder.shapes());
  ASSERT_FALSE(text.ok());
  // The message lists every conflicting Go name joined by commas; here only one.
  EXPECT_EQ(text.err.message(), "records of different types share the Go type name fixture.Leaf");
}

// The committed files are what the program writes: the table of bound
// methods, the page's type declarations and the shared constants.
TEST(Apigen, TheCommittedFilesAreWhatTheProgramWrites) {
  testing::TempDir dir;
  base::ProcessOptions run;
  // `--out` writes under the temp directory at the same relative paths, leaving the checkout
  // untouched.
  run.argv = {testing::BuildDir() + "/bin/larkspindle-apigen", "--out", dir.Join("out")};
  (void)base::MkdirAll(dir.Join("home"), 0700);
  // Points `HOME` at a fresh empty directory so the run does not see the real home directory.
  run.env = {{"HOME", dir.Join("home")}};
  auto result = base::Run(run, std::chrono::seconds(60));
  ASSERT_FALSE(result.err) << result.err.message() << "\n" << result.combined;

  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Join("out"))) {
    if (entry.is_regular_file()) files.push_back(std::filesystem::relative(entry.path(), dir.Join("out")).string());
  }
  // Directory iteration order is unspecified, so the list is sorted before comparing.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"desktop-app/bound_methods.json",
                                             "desktop-app/frontend-vue3/src/services/api.d.ts",
                                             "desktop-app/frontend-vue3/src/services/shared.generated.js"}));
  for (const auto& file : files) {
    const std::string committed = std::string(LS_SOURCE_DIR) + "/" + file;
    const std::string written = dir.Join("out/" + file);
    auto have = base::ReadFile(committed);
    auto want = base::ReadFile(written);
    ASSERT_FALSE(want.err) << written << ": " << want.err.message();
    // A committed file that cannot be read is not a hard error; it falls through to the diff and
    // is reported as a difference.
    if (!have.err && have.value == want.value) continue;
    base::ProcessOptions diff;
    // The labels replace the temp paths in the diff header with stable names.
    diff.argv = {"diff", "-u", "--label", "committed/" + file, "--label", "generated/" + file, committed, written};
    ADD_FAILURE() << file << " differs from what the program writes:\n"
                  << base::Run(diff, std::chrono::seconds(30)).stdout_text << "\nWrite it again with:\n  "
                  << kRegenerateCommand;
  }
}

}  // namespace
}  // namespace larkspindle::apigen
