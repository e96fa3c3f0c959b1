/*
 * Turns one notebook_edit call into the complete new text of the file and writes it. The private
 * plan does everything short of writing: it decodes the arguments, checks the path, then reads,
 * parses, edits and serializes the notebook. Execute and Preview both start from it, so up to the
 * write they refuse the same calls with the same errors. Nothing is kept from one to the other;
 * each reads the file afresh.
 */
#include "tool/builtin/notebook_edit.h"

#include "base/format.h"
#include "diff/change.h"
#include "tool/builtin/notebook.h"
#include "tool/builtin/path_resolver.h"
#include "tool/tool_args.h"

namespace kestrune::tool::builtin {
namespace {

struct NotebookArgs {
  std::string path;
  NotebookEdit edit;
};

// A string given as "" counts the same as one left out: an empty cell_id selects no cell, and an
// empty edit_mode becomes "replace".
Result<NotebookArgs> decodeNotebookArgs(std::string_view raw) {
  Json json = TRY(parseToolArgs(raw));
  NotebookArgs args;
  NotebookEdit& e = args.edit;
  TRY(argsError(GetString(json, "path", &args.path)));
  // Presence is checked separately because 0 is a valid cell number and could not be told from a
  // missing one. An explicit null counts as missing.
  if (const Json* n = FindKeyFold(json, "cell_number"); n != nullptr && !n->is_null()) {
    int64_t number = 0;
    TRY(argsError(GetInt(json, "cell_number", &number)));
    e.cell_number = number;
  }
  TRY(argsError(GetString(json, "cell_id", &e.cell_id)));
  TRY(argsError(GetString(json, "new_source", &e.new_source)));
  TRY(argsError(GetString(json, "cell_type", &e.cell_type)));
  TRY(argsError(GetString(json, "edit_mode", &e.edit_mode)));
  // Other names accepted for new_source, tried in this order until one yields text. Once the
  // source is filled, the remaining aliases are not read, so their types are not checked either.
  for (std::string_view alias : {"content", "source", "new_string"}) {
    if (!e.new_source.empty()) break;
    TRY(argsError(GetString(json, alias, &e.new_source)));
  }
  if (args.path.empty()) return Fail(Error::New("path is required"));
  if (e.edit_mode.empty()) e.edit_mode = "replace";
  // The comparison is case-sensitive, so "Replace" is refused. applyNotebookEdit depends on this
  // check, since it treats whatever is neither insert nor delete as a replace.
  if (e.edit_mode != "replace" && e.edit_mode != "insert" && e.edit_mode != "delete") {
    return Fail(Error::New(Sprintf("edit_mode must be replace, insert, or delete (got %q)", e.edit_mode)));
  }
  return args;
}

std::string notebookSchema() {
  Json properties = Json::object();
  properties["path"] = {{"type", "string"}, {"description", "Path to the .ipynb notebook."}};
  properties["cell_number"] = {
      {"type", "integer"},
      {"description", "0-based index of the target cell. For insert, the new cell goes after this one (-1 prepends)."}};
  properties["cell_id"] = {{"type", "string"},
                           {"description", "Target the cell by its id instead of cell_number (replace/delete)."}};
  properties["new_source"] = {{"type", "string"}, {"description", "The cell's new source text (replace/insert)."}};
  properties["cell_type"] = {{"type", "string"},
                             {"enum", Json::array({"code", "markdown"})},
                             {"description", "Cell type for insert (and optional retype on replace)."}};
  properties["edit_mode"] = {{"type", "string"},
                             {"enum", Json::array({"replace", "insert", "delete"})},
                             {"description", "replace (default), insert, or delete."}};
  Json schema = {{"type", "object"}, {"properties", properties}, {"required", Json::array({"path"})}};
  return *MarshalIndent(schema, "", "\t");
}

// One call worked out in full before anything is written.
struct NotebookPlanned {
  std::string path;  // as resolved, for messages
  // The location that is read and written, as returned by writablePath.
  std::string real;
  std::string old_bytes;
  std::string new_bytes;
  NotebookEditResult result;
  // Counted after the edit: deleting one of 3 cells reports 2.
  size_t cells = 0;
};

// The target is the sole state and the methods are const, so one instance can serve call after
// call.
class NotebookEditTool final : public Tool, public Previewer {
 public:
  explicit NotebookEditTool(WriterTarget target) : target_(std::move(target)) {}

  std::string Description() const override {
    return "Edit one cell of a Jupyter notebook (.ipynb). Target a cell by 0-based cell_number (or cell_id). "
           "edit_mode: \"replace\" (default) swaps the cell's source; \"insert\" adds a new cell after "
           "cell_number (use -1 to prepend at the top), taking cell_type and new_source; \"delete\" removes the "
           "cell. cell_type is \"code\" or \"markdown\" (required for insert). Editing a code cell clears its "
           "outputs. Prefer this over edit_file for notebooks — it keeps the JSON valid.";
  }
  std::string Name() const override { return std::string(kNotebookEditName); }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override {
    // Built on the first call and then shared by all instances; the language guarantees a single
    // initialization even when calls run concurrently.
    static const std::string schema = notebookSchema();
    return schema;
  }

  ExecuteResult Execute(const Context&, std::string_view raw) const override {
    auto planned = plan(raw);
    if (!planned) return {"", planned.error()};
    // The first point at which the disk is changed; an error from plan has already returned with
    // the file as it was.
    if (Error err = writeFileBytes(planned->real, planned->path, planned->new_bytes)) {
      return {"", Errorf("write %s: %w", planned->path, err)};
    }
    return {Sprintf("%s in %s (cell %d; %d cells total)", planned->result.action, planned->path,
                    planned->result.index, planned->cells),
            {}};
  }

  // Confined exactly as Execute, so no preview shows a file the call may not touch.
  Result<diff::Change> Preview(std::string_view raw) const override {
    NotebookPlanned planned = TRY(plan(raw));
    return diff::Build(planned.path, planned.old_bytes, planned.new_bytes, "modify");
  }

 private:
  Result<NotebookPlanned> plan(std::string_view raw) const {
    NotebookArgs args = TRY(decodeNotebookArgs(raw));
    NotebookPlanned out;
    out.path = resolveIn(target_.work_dir, args.path);
    // Must come before the read: a path that is refused here is never opened, so its contents
    // cannot show up in an error or a preview.
    out.real = TRY(writablePath(target_, out.path));
    auto bytes = readFileBytes(out.real, out.path);
    if (!bytes) return Fail(Errorf("read %s: %w", out.path, bytes.error()));
    out.old_bytes = *std::move(bytes);
    auto nb = parseNotebook(out.old_bytes);
    // Parse errors name the file, because they concern its contents. Errors from applyNotebookEdit
    // below go out as they are, for example "no cell with id".
    if (!nb) return Fail(Errorf("%s: %w", out.path, nb.error()));
    out.result = TRY(applyNotebookEdit(*nb, args.edit));
    // The whole notebook is serialized again, so a file in another layout also changes outside the
    // edited cell, in blanks, key order and escapes. The preview diff shows those changes too.
    out.new_bytes = marshalNotebook(*nb);
    out.cells = nb->cells.size();
    return out;
  }

  WriterTarget target_;
};

}  // namespace

ToolPtr NewNotebookEdit(WriterTarget target) {
  return std::make_shared<NotebookEditTool>(std::move(target));
}

}  // namespace kestrune::tool::builtin
