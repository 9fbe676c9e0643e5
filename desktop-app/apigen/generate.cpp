#include "desktop-app/apigen/generate.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "desktop-app/app.h"
#include "desktop-app/internal/settings/desktop_settings.h"
#include "desktop-app/internal/shell/registry.h"
#include "desktop-app/internal/shell/shell.h"
#include "desktop-app/internal/shellmenu/controller.h"
#include "desktop-app/internal/updates/controller.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

namespace larkspindle::apigen {

namespace {

using lifecycle::FieldShape;
using lifecycle::RecordShape;
using lifecycle::RecordShapes;
using lifecycle::TypeShape;
using Kind = TypeShape::Kind;

// The note every generated file starts with, in the comment form given.
std::string Header(std::string_view comment, std::string_view what) {
  std::string out;
  for (std::string_view line : {what, std::string_view("Written by larkspindle-apigen from the desktop program itself; do not edit."),
                                std::string_view("After a change there, write it again with:")}) {
    out += std::string(comment) + " " + std::string(line) + "\n";
  }
  out += std::string(comment) + "   " + kRegenerateCommand + "\n";
  return out;
}

std::string Quoted(std::string_view text) { return base::Json(std::string(text)).dump(); }

// A JavaScript string literal in the UI's style (single quotes).
std::string JsString(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) return Quoted(text);
    out += c;
  }
  return out + "'";
}

bool IsIdentifier(std::string_view key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  });
}

std::string TsType(const TypeShape& t) {
  switch (t.kind) {
    case Kind::kString:
      return "string";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kRecord:
      return t.record;
    case Kind::kList: {
      const std::string element = TsType(*t.element);
      return t.element->kind == Kind::kNullable ? "(" + element + ")[]" : element + "[]";
    }
    case Kind::kNullable:
      return t.element->kind == Kind::kNullable ? TsType(*t.element) : TsType(*t.element) + " | null";
    case Kind::kMap:
      return "Record<string, " + TsType(*t.element) + ">";
    case Kind::kAny:
      break;
  }
  return "unknown";
}

// One member of an interface, by its empty rule: an omitted empty value
// makes the key optional (and never null), a null one adds null.
std::string TsMember(const FieldShape& f) {
  const std::string key = IsIdentifier(f.key) ? f.key : Quoted(f.key);
  switch (f.empty) {
    case base::Empty::kOmit:
      return key + "?: " + TsType(f.type.kind == Kind::kNullable ? *f.type.element : f.type);
    case base::Empty::kNull:
      return key + ": " + TsType(f.type) + (f.type.kind == Kind::kNullable ? "" : " | null");
    case base::Empty::kKeep:
      break;
  }
  return key + ": " + TsType(f.type);
}

std::pair<std::string, std::string> SplitGoName(const std::string& go_name) {
  const size_t dot = go_name.rfind('.');
  if (dot == std::string::npos) return {"main", go_name};
  return {go_name.substr(0, dot), go_name.substr(dot + 1)};
}

// A parameter name: a record's type name in lowerCamel, else its position.
std::string ParamName(const TypeShape& t, size_t index) {
  if (t.kind == Kind::kRecord) {
    std::string name = SplitGoName(t.record).second;
    if (!name.empty()) name[0] = static_cast<char>(base::ToLowerAscii(name.substr(0, 1))[0]);
    if (IsIdentifier(name)) return name;
  }
  return "arg" + std::to_string(index + 1);
}

// What a method accepts: a record's keys may all be left out.
std::string TsArgument(const TypeShape& t) {
  switch (t.kind) {
    case Kind::kString:
    case Kind::kBool:
    case Kind::kNumber:
    case Kind::kAny:
      return TsType(t);
    default:
      return "Input<" + TsType(t) + ">";
  }
}

// What the binder writes for a result: an empty list is null.
std::string TsResult(const TypeShape& t) {
  return t.kind == Kind::kList ? TsType(t) + " | null" : TsType(t);
}

// How a record may be sent: the program reads a key that is missing or null
// as the record's default, so every key may be left out. A request built as
// an object literal typed with it still may not name a key the record lacks.
constexpr std::string_view kInput = R"(/** A record as a bound method accepts it: a key left out or null reads as the record's default. */
export type Input<T> = T extends readonly (infer E)[]
  ? Input<E>[]
  : T extends object
    ? { [K in keyof T]?: Input<T[K]> | null }
    : T

)";

// The declarations of what services/api.js exports besides the Api.
constexpr std::string_view kApiModule = R"(/** One row of the table of bound methods (desktop-app/bound_methods.json). */
export interface BoundMethod {
  readonly name: string
  readonly args: readonly string[]
  readonly result: string
  readonly fails: boolean
  readonly built: boolean
}

/** The page's call into the program: a method's name and its arguments. */
export type Call = (method: string, ...args: unknown[]) => Promise<unknown>

// What services/api.js exports: these declarations are its types.
export const boundMethods: readonly BoundMethod[]
export const pendingMethods: readonly string[]
export function isBoundMethod(name: string): boolean
export function createApi(call?: Call): Api
export const api: Api
)";

}  // namespace

std::string MethodTable(const std::vector<lifecycle::MethodSignature>& methods) {
  std::vector<const lifecycle::MethodSignature*> rows;
  for (const auto& m : methods) rows.push_back(&m);
  std::stable_sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  std::string out = "[\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& m = *rows[i];
    std::vector<std::string> args;
    for (const auto& a : m.args) args.push_back(Quoted(a));
    out += "  {\"name\": " + Quoted(m.name) + ", \"args\": [" + base::Join(args, ", ") + "], \"result\": " +
           Quoted(m.result) + ", \"fails\": " + (m.fails ? "true" : "false") + ", \"built\": true}";
    out += i + 1 < rows.size() ? ",\n" : "\n";
  }
  return out + "]\n";
}

base::Result<std::string> TypeDeclarations(const std::vector<lifecycle::MethodShape>& methods) {
  RecordShapes records;
  struct Method {
    std::string name;
    std::vector<TypeShape> args;
    TypeShape result;
  };
  std::vector<Method> api;
  for (const auto& m : methods) {
    Method out{m.name, {}, m.result(records)};
    for (const auto& arg : m.args) out.args.push_back(arg(records));
    api.push_back(std::move(out));
  }
  if (!records.conflicts().empty()) {
    return base::Error::New("records of different types share the Go type name " +
                            base::Join(records.conflicts(), ", "));
  }
  std::stable_sort(api.begin(), api.end(), [](const Method& a, const Method& b) { return a.name < b.name; });

  // Records by package, then by name.
  std::map<std::string, std::map<std::string, const RecordShape*>> packages;
  for (const auto& r : records.records()) {
    auto [package, name] = SplitGoName(r.go_name);
    packages[package][name] = &r;
  }

  std::string out = Header("//", "The desktop program's bound methods and the records they carry, as the page sees them in JSON.");
  out += "\n";
  for (const auto& [package, members] : packages) {
    out += "export namespace " + package + " {\n";
    bool first = true;
    for (const auto& [name, record] : members) {
      if (!first) out += "\n";
      first = false;
      out += "  export interface " + name + " {\n";
      for (const auto& f : record->fields) out += "    " + TsMember(f) + "\n";
      out += "  }\n";
    }
    out += "}\n\n";
  }
  out += kInput;
  out += "/** The program's bound methods: each resolves with its result; one that fails rejects with its error text. */\n";
  out += "export interface Api {\n";
  for (const auto& m : api) {
    std::vector<std::string> params;
    for (size_t i = 0; i < m.args.size(); ++i) params.push_back(ParamName(m.args[i], i) + ": " + TsArgument(m.args[i]));
    out += "  " + m.name + "(" + base::Join(params, ", ") + "): Promise<" + TsResult(m.result) + ">\n";
  }
  out += "}\n\n";
  out += kApiModule;
  return out;
}

std::string SharedConstants() {
  struct Constant {
    const char* comment;
    const char* name;
    std::string_view value;
  };
  const Constant constants[] = {
      {"The page's WebSocket to the program, relative to the page's own address.", "SHELL_SOCKET_PATH",
       shell::kSocketPath},
      {"The type of the first message of every connection.", "PAGE_LOADED_MESSAGE", shell::kPageLoadedMessage},
      {"The shell's own call that maximises or restores the window.", "WINDOW_TOGGLE_MAXIMISE_METHOD",
       shell::kToggleMaximiseMethod},
      {"The shell's own call that tells the window which theme the page shows.", "WINDOW_SET_THEME_METHOD",
       shell::kSetThemeMethod},
      {"The event that says the menus changed the program's state (its payload is the reason).",
       "STATE_CHANGED_EVENT", shellmenu::kStateChangedEvent},
      {"The event that carries the self-update's progress.", "UPDATE_PROGRESS_EVENT", updates::kProgressEvent},
      {"The local service's default port.", "DEFAULT_PORT", config::kDefaultPort},
      {"The local service's default listen address.", "DEFAULT_LISTEN", config::kDefaultListen},
      {"The developer copy of the service: its port.", "DEVELOPER_PORT", settings::kDeveloperPort},
      {"The address a watch emulator reaches this machine at.", "DEFAULT_HOST_ALIAS", settings::kDeveloperHostAlias},
      {"The developer copy's base URL as the watch emulator reaches it.", "DEVELOPER_BASE_URL",
       settings::kDeveloperBaseURL},
  };
  std::string out = Header("//", "Constants the page shares with the desktop program.");
  for (const auto& c : constants) {
    out += "\n/** " + std::string(c.comment) + " */\n";
    out += "export const " + std::string(c.name) + " = " + JsString(c.value) + "\n";
  }
  return out;
}

base::Result<std::vector<GeneratedFile>> GenerateFiles() {
  auto app = desktop::App::New();
  shell::MethodRegistry registry;
  lifecycle::MethodBinder binder(registry);
  app->Bind(binder);
  auto types = TypeDeclarations(binder.shapes());
  if (!types.ok()) return types.err;
  return std::vector<GeneratedFile>{
      {"desktop-app/bound_methods.json", MethodTable(binder.signatures())},
      {"desktop-app/frontend-vue3/src/services/api.d.ts", std::move(types.value)},
      {"desktop-app/frontend-vue3/src/services/shared.generated.js", SharedConstants()},
  };
}

}  // namespace larkspindle::apigen
