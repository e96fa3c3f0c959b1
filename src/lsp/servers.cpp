#include "lsp/servers.h"

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"

namespace kestrune::lsp {
namespace {

// clangd runs the compiler a compile database or a .clangd file names only when it
// matches a --query-driver glob of its own command line, so those go.
std::vector<std::string> withoutQueryDriver(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (strings::HasPrefix(arg, "--")) arg.remove_prefix(1);
    if (arg == "-query-driver") {
      ++i;  // its value is the next word
      continue;
    }
    if (strings::HasPrefix(arg, "-query-driver=")) continue;
    out.push_back(args[i]);
  }
  return out;
}

// The program's name without a version suffix, as distributions install several
// ("clangd-14").
std::string programName(const std::string& command) {
  std::string name = filepath::Base(command);
  const size_t dash = name.rfind('-');
  if (dash != std::string::npos && dash + 1 < name.size() &&
      name.find_first_not_of("0123456789.", dash + 1) == std::string::npos)
    name.resize(dash);
  return name;
}

}  // namespace

UntrustedStart UntrustedStartFor(const ServerDefinition& server) {
  const std::string name = programName(server.command);
  UntrustedStart start;
  start.args = server.args;
  if (name == "typescript-language-server") {
    start.pin_tsserver = true;
  } else if (name == "pyright-langserver") {
    // It finds a virtual environment's packages by listing its folders, and runs
    // only python3 from the search path, which keeps no folder of the workspace,
    // with the working directory taken off the module path first.
  } else if (name == "clangd") {
    start.args = withoutQueryDriver(server.args);
  } else if (name == "gopls") {
    // go.mod and go.work name a toolchain that go would fetch and run instead of
    // the user's own.
    start.env["GOTOOLCHAIN"] = "local";
  } else if (name == "rust-analyzer") {
    start.refusal =
        "rust-analyzer runs its build scripts and procedural macros, cargo follows its .cargo/config.toml "
        "(build.rustc, rustc-wrapper), and rustup runs the toolchain its rust-toolchain.toml names";
  } else if (name == "csharp-ls") {
    start.refusal = "csharp-ls evaluates its MSBuild projects, whose targets run programs";
  } else if (name == "jdtls" || name == "kotlin-language-server") {
    start.refusal =
        Sprintf("%s imports its Gradle or Maven build, which runs its build scripts and wrapper", name);
  } else if (name == "ruby-lsp") {
    start.refusal = "ruby-lsp runs Bundler on its Gemfile, which is Ruby code, and loads its add-ons";
  } else if (name == "zls") {
    start.refusal = "zls runs its build.zig";
  } else if (name == "sourcekit-lsp") {
    start.refusal = "sourcekit-lsp builds and runs its Package.swift";
  } else if (name == "haskell-language-server-wrapper") {
    start.refusal =
        "haskell-language-server-wrapper runs cabal or stack on it, with its Setup.hs and Template Haskell, "
        "and picks a server by its compiler version";
  } else {
    start.refusal = Sprintf("nothing keeps %s from running code it names", name);
  }
  return start;
}

std::map<std::string, ServerDefinition> DefaultServers() {
  return {
      {"go", {"gopls", {}, {}, "go", {".go"}, "go install golang.org/x/tools/gopls@latest"}},
      {"rust", {"rust-analyzer", {}, {}, "rust", {".rs"}, "rustup component add rust-analyzer"}},
      {"typescript",
       {"typescript-language-server",
        {"--stdio"},
        {},
        "typescript",
        {".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs"},
        "npm i -g typescript-language-server typescript"}},
      {"python", {"pyright-langserver", {"--stdio"}, {}, "python", {".py", ".pyi"}, "npm i -g pyright"}},
      // C and C headers are opened as "cpp" too: clangd reads the language from the
      // compile flags, not from the id.
      {"cpp",
       {"clangd",
        {},
        {},
        "cpp",
        {".c", ".h", ".cc", ".cpp", ".cxx", ".hpp", ".hh", ".hxx"},
        "install clangd (LLVM): apt install clangd / brew install llvm / scoop install llvm"}},
      {"csharp", {"csharp-ls", {}, {}, "csharp", {".cs"}, "dotnet tool install --global csharp-ls"}},
      {"java",
       {"jdtls",
        {},
        {},
        "java",
        {".java"},
        "install eclipse.jdt.ls (jdtls): brew install jdtls / from the JDT-LS releases"}},
      {"ruby", {"ruby-lsp", {}, {}, "ruby", {".rb"}, "gem install ruby-lsp"}},
      {"php", {"intelephense", {"--stdio"}, {}, "php", {".php"}, "npm i -g intelephense"}},
      {"lua",
       {"lua-language-server",
        {},
        {},
        "lua",
        {".lua"},
        "install lua-language-server: brew install lua-language-server / scoop install lua-language-server"}},
      {"bash",
       {"bash-language-server",
        {"start"},
        {},
        "shellscript",
        {".sh", ".bash"},
        "npm i -g bash-language-server"}},
      {"zig", {"zls", {}, {}, "zig", {".zig"}, "install zls (ziglang/zls) matching your zig version"}},
      {"kotlin",
       {"kotlin-language-server",
        {},
        {},
        "kotlin",
        {".kt", ".kts"},
        "install kotlin-language-server: brew install kotlin-language-server"}},
      {"swift",
       {"sourcekit-lsp",
        {},
        {},
        "swift",
        {".swift"},
        "ships with the Swift toolchain (https://www.swift.org/install/)"}},
      {"haskell",
       {"haskell-language-server-wrapper",
        {"--lsp"},
        {},
        "haskell",
        {".hs"},
        "install via ghcup: ghcup install hls"}},
  };
}

}  // namespace kestrune::lsp
