/*
 * Turns JSON arguments into calls on one shared Manager, and the manager's answer into a tool
 * result. Tools builds the objects; Execute is common to them and passes the raw arguments to the
 * subclass's Run, which parses and checks them before it calls the manager. TRY leaves Run at the
 * first error, so arguments that fail a check never reach a language server. The tools keep
 * nothing between calls except the manager they share and their fixed texts.
 */
#include "lsp/tools.h"

#include "base/json.h"
#include "tool/tool_args.h"

namespace kestrune::lsp {
namespace {


constexpr tool::SnipHint kSnipHint{60, 10, 10000, 1500};
constexpr std::string_view kFileDescription =
    "Path to the source file, relative to the workspace root or absolute.";

// The caller names the symbol by its text because a column is hard to count reliably. The required
// list must agree with what PosTool::Run rejects: a field made optional here alone would still be
// refused there.
std::string positionSchema() {
  Json properties = Json::object();
  properties["file"] = {{"type", "string"}, {"description", kFileDescription}};
  properties["line"] = {{"type", "integer"}, {"description", "1-based line number the symbol appears on."}};
  properties["symbol"] = {
      {"type", "string"},
      {"description",
       "The exact symbol text on that line, e.g. \"executeBatch\". Used to locate the column."}};
  return MustMarshal({{"type", "object"},
                      {"properties", properties},
                      {"required", Json::array({"file", "line", "symbol"})}});
}

std::string diagnosticsSchema() {
  Json properties = Json::object();
  properties["file"] = {{"type", "string"}, {"description", kFileDescription}};
  return MustMarshal({{"type", "object"}, {"properties", properties}, {"required", Json::array({"file"})}});
}

// What the four tools share: read-only, one snip hint, and an answer from the
// manager's text or error.
class LSPTool : public tool::Tool, public tool::SnipHinter {
 public:
  LSPTool(std::shared_ptr<Manager> manager, std::string name, std::string description,
          const std::string& schema)
      : manager_(std::move(manager)),
        name_(std::move(name)),
        description_(std::move(description)),
        schema_(schema) {}
  std::string Description() const override { return description_; }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return schema_; }
  tool::SnipHint SnipHint() const override { return kSnipHint; }
  // Subclasses override Run, not this, so text and errors are turned into an ExecuteResult in one
  // place.
  tool::ExecuteResult Execute(const Context& ctx, std::string_view raw) const override {
    return tool::executeResult(Run(ctx, raw));
  }

 protected:
  // Const, like Execute: a subclass has no per-call state to keep and takes all it needs from ctx
  // and raw.
  virtual Result<std::string> Run(const Context& ctx, std::string_view raw) const = 0;
  std::shared_ptr<Manager> manager_;

 private:
  std::string name_;
  std::string description_;
  std::string schema_;
};

using PositionOp = Result<std::string> (Manager::*)(const Context&, const std::string&, int64_t,
                                                    const std::string&);

// One class serves definition, references and hover because these manager methods have the same
// signature; the member pointer op_ is all that sets their behaviour apart.
class PosTool final : public LSPTool {
 public:
  PosTool(std::shared_ptr<Manager> manager, std::string name, std::string description, PositionOp op)
      : LSPTool(std::move(manager), std::move(name), std::move(description), positionSchema()), op_(op) {}

 private:
  Result<std::string> Run(const Context& ctx, std::string_view raw) const override {
    Json args = TRY(tool::parseToolArgs(raw));
    // These starting values are ones the check below rejects, so a field left unset cannot pass
    // for a real position.
    std::string file, symbol;
    int64_t line = 0;
    TRY(tool::argsError(GetString(args, "file", &file)));
    TRY(tool::argsError(GetInt(args, "line", &line)));
    TRY(tool::argsError(GetString(args, "symbol", &symbol)));
    // Lines count from 1, so 0 is refused and 1 is the lowest accepted. Only emptiness is tested:
    // a symbol of one space gets through to the manager.
    if (file.empty() || symbol.empty() || line < 1)
      return Fail(Error::New("file, line (>=1) and symbol are required"));
    // shared_ptr has no ->* operator, hence get(). The line is handed on still 1-based, with no
    // conversion here.
    return (manager_.get()->*op_)(ctx, file, line, symbol);
  }

  PositionOp op_;
};

// Separate from PosTool because diagnostics concern a whole file: no line or symbol is asked for,
// and the manager method is called directly.
class DiagTool final : public LSPTool {
 public:
  explicit DiagTool(std::shared_ptr<Manager> manager)
      : LSPTool(
            std::move(manager), "lsp_diagnostics",
            "Report compiler/linter diagnostics (errors, warnings) for a file from its language server. Use "
            "after editing to check the change compiles.",
            diagnosticsSchema()) {}

 private:
  Result<std::string> Run(const Context& ctx, std::string_view raw) const override {
    Json args = TRY(tool::parseToolArgs(raw));
    std::string file;
    TRY(tool::argsError(GetString(args, "file", &file)));
    if (file.empty()) return Fail(Error::New("file is required"));
    return manager_->Diagnostics(ctx, file);
  }
};

}  // namespace

// Each tool gets its own copy of the shared_ptr, so the manager lives at least as long as the last
// tool. Moving it into an earlier element would leave the later ones with null. Callers may pick a
// tool by position, as the trust test does with index 3, so a new tool belongs at the end.
std::vector<tool::ToolPtr> Tools(std::shared_ptr<Manager> manager) {
  return {
      std::make_shared<PosTool>(
          manager, "lsp_definition",
          "Jump to where a symbol is defined. Give the file, the 1-based line the symbol "
          "appears on, and the symbol text itself.",
          &Manager::Definition),
      std::make_shared<PosTool>(manager, "lsp_references",
                                "List every reference to a symbol across the workspace. Give the file, the "
                                "1-based line, and the symbol text.",
                                &Manager::References),
      std::make_shared<PosTool>(manager, "lsp_hover",
                                "Show the type signature and documentation for a symbol. Give the file, the "
                                "1-based line, and the symbol text.",
                                &Manager::Hover),
      std::make_shared<DiagTool>(manager),
  };
}

}  // namespace kestrune::lsp
