// edit_file and multi_edit: both read the file as text, apply old-string edits in
// memory and write the result back in the file's encoding; they differ only in how
// many edits one call carries and in the advice of the not-unique message.
#include <mutex>
#include <optional>

#include "base/format.h"
#include "diff/change.h"
#include "tool/builtin/path_resolver.h"
#include "tool/builtin/string_edit.h"
#include "tool/builtin/text_writers.h"
#include "tool/tool_args.h"

namespace kestrune::tool::builtin {
namespace {

// One replacement as the model asked for it. An empty new_string deletes the match; an empty
// old_string is refused before any search.
struct EditStep {
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
};

// What both decoders produce, so the code after them need not know which tool was called. On
// success path is not empty and edits holds at least one step.
struct EditFileArgs {
  std::string path;
  std::vector<EditStep> edits;
};

// Shared by both tools, which therefore report a field of the wrong type in the same words.
Error decodeStep(const Json& json, EditStep* step) {
  TRY(GetString(json, "old_string", &step->old_string));
  TRY(GetString(json, "new_string", &step->new_string));
  return GetBool(json, "replace_all", &step->replace_all);
}

// Type errors are reported before missing values, because all fields are decoded before the
// emptiness checks.
Result<EditFileArgs> decodeEditFileArgs(std::string_view raw) {
  Json json = TRY(parseToolArgs(raw));
  EditFileArgs args;
  EditStep step;
  TRY(argsError(GetString(json, "path", &args.path)));
  TRY(argsError(decodeStep(json, &step)));
  step.replace_all = false;  // edit_file always demands a unique match
  if (args.path.empty()) return Fail(Error::New("path is required"));
  if (step.old_string.empty()) return Fail(Error::New("old_string is required"));
  args.edits.push_back(std::move(step));
  return args;
}

Result<EditFileArgs> decodeMultiEditArgs(std::string_view raw) {
  Json json = TRY(parseToolArgs(raw));
  EditFileArgs args;
  Json edits;
  TRY(argsError(GetString(json, "path", &args.path)));
  TRY(argsError(GetValue(json, "edits", &edits)));
  // A null list is treated like a missing one: edits stays empty and the check below refuses the
  // call.
  if (!edits.is_null()) {
    TRY(argsError(ExpectType(edits, Json::value_t::array, "edits")));
    for (const auto& item : edits) {
      EditStep step;
      if (!item.is_null()) TRY(argsError(ExpectType(item, Json::value_t::object, "edits")));
      TRY(argsError(decodeStep(item, &step)));
      args.edits.push_back(std::move(step));
    }
  }
  if (args.path.empty()) return Fail(Error::New("path is required"));
  if (args.edits.empty()) return Fail(Error::New("edits must not be empty"));
  return args;
}

// The file and what the edits make of it, computed identically for Preview and
// Execute.
struct Outcome {
  // The resolved path as the caller knows it, used in messages; real below is the one actually
  // opened and written.
  std::string path;
  std::string real;
  // Its kind is still needed after the edits, to write the new text back in the file's own
  // encoding.
  EncodedText before;
  std::string after;
  // The number of edits in the call, while replacements adds up the places changed: a single edit
  // followed by a replace_all with 3 hits gives 2 steps and 4 replacements.
  int steps = 0;
  int replacements = 0;
  // Set once any step matched only tolerantly and never cleared, so the result text can say so.
  bool tolerant = false;
  FileStamp stamp;  // of the file before was read from
};

// A preview's outcome (without the text before) kept for the call that usually
// follows it with the same arguments, so that a large file is neither read nor
// edited twice; it is written only while the file is still the one stamped.
struct Previewed {
  std::string raw;
  Outcome outcome;
};

// Carries the whole flow for both tools; a subclass supplies only the decoding of its arguments
// and the wording of its result. The methods are const, so the kept preview is mutable state
// behind a mutex.
class EditTool : public Tool, public Previewer {
 public:
  explicit EditTool(WriterTarget target, bool multi) : target_(std::move(target)), multi_(multi) {}

  bool ReadOnly() const override { return false; }

  ExecuteResult Execute(const Context&, std::string_view raw) const override {
    // The short way: a kept preview for the same arguments is written without reading the file
    // again. An error there ends the call, while false means that nothing was written and the
    // edits are computed afresh from the current file.
    if (std::optional<Previewed> kept = takePreviewed(raw)) {
      auto written = writePreviewed(kept->outcome);
      if (!written) return {"", Errorf("write %s: %w", kept->outcome.path, written.error())};
      if (*written) return {resultText(kept->outcome), {}};
    }
    auto outcome = compute(raw);
    if (!outcome) return {"", outcome.error()};
    // Reached only when every edit has succeeded in memory, so a failing step leaves the file
    // untouched.
    if (Error err = writeFileEncoded(outcome->real, outcome->path, outcome->after, outcome->before.kind)) {
      return {"", Errorf("write %s: %w", outcome->path, err)};
    }
    return {resultText(*outcome), {}};
  }

  Result<diff::Change> Preview(std::string_view raw) const override {
    Outcome outcome = TRY(compute(raw));
    // Must come before the next statement, which moves the texts out of outcome. Kept afterwards,
    // the new text could be empty and the following call would write that to the file.
    keepPreviewed(raw, outcome);
    return diff::BuildTaking(outcome.path, std::move(outcome.before.text), std::move(outcome.after),
                             "modify");
  }

 protected:
  virtual Result<EditFileArgs> decode(std::string_view raw) const = 0;
  virtual std::string resultText(const Outcome& outcome) const = 0;

 private:
  Result<Outcome> compute(std::string_view raw) const {
    EditFileArgs args = TRY(decode(raw));
    Outcome out;
    out.path = resolveIn(target_.work_dir, args.path);
    // Checked for previews too, so a path the call may not write is not shown either.
    out.real = TRY(writablePath(target_, out.path));
    // The stamp is taken from the same open file as the text, before the reading starts, so it
    // belongs to the content the edits are based on.
    auto before = readEditableText(out.real, out.path, &out.stamp);
    if (!before) return Fail(Errorf("read %s: %w", out.path, before.error()));
    out.before = *std::move(before);
    out.steps = static_cast<int>(args.edits.size());
    // Order matters, since each step searches the text left by the one before: on "a", the edits a
    // to b and then b to c end in "c". The first failure drops the whole outcome.
    for (size_t i = 0; i < args.edits.size(); ++i) {
      const EditStep& step = args.edits[i];
      TRY(applyStep(out, step, static_cast<int>(i + 1)));
    }
    return out;
  }

  // One edit against the text left by the earlier ones (the first against the file's
  // text itself, which a large file need not be copied for); its messages describe
  // that text, not the file on disk.
  Error applyStep(Outcome& out, const EditStep& step, int number) const {
    // Only multi_edit names the step in its errors; with a single edit the number would say
    // nothing.
    auto numbered = [&](const Error& err) { return multi_ ? Errorf("edit %d: %w", number, err) : err; };
    if (step.old_string.empty()) return Error::New(Sprintf("edit %d: old_string is required", number));
    // Chosen by the step number and not by whether after is empty, because an earlier edit may
    // have deleted all the text, and the next one must then search that empty text instead of the
    // original.
    const std::string& text = number == 1 ? out.before.text : out.after;
    OldStringEdit edit = applyOldStringEdit(text, step.old_string, step.new_string, step.replace_all);
    // No replacement has two causes: with matches above zero the string was found more than once
    // without replace_all, and with zero it was not found at all.
    if (edit.replacements == 0) {
      if (edit.matches > 0) {
        return numbered(oldStringNotUniqueError(out.path, step.old_string, text, edit.matches, multi_));
      }
      return numbered(oldStringNotFoundError(out.path, step.old_string, text));
    }
    // From the second step on, text refers to out.after, so it must not be used as the old text
    // once this line has run; the error messages above are built before it.
    out.after = std::move(edit.content);
    out.replacements += edit.replacements;
    out.tolerant = out.tolerant || edit.tolerant;
    return {};
  }

  void keepPreviewed(std::string_view raw, const Outcome& outcome) const {
    Previewed kept{std::string(raw), {}};
    // Filled by position, so this list must follow the order of the fields in Outcome. The text
    // before is left empty to save memory, as the write needs only its kind.
    kept.outcome = {outcome.path,  outcome.real,         {"", outcome.before.kind}, outcome.after,
                    outcome.steps, outcome.replacements, outcome.tolerant,          outcome.stamp};
    // The copies are made before locking, so the lock covers only the move into the single slot,
    // where a newer preview replaces the older one.
    std::lock_guard lock(mu_);
    previewed_ = std::move(kept);
  }

  // The kept preview when it was made for raw; any call ends what was kept.
  std::optional<Previewed> takePreviewed(std::string_view raw) const {
    std::lock_guard lock(mu_);
    // The slot is emptied under the lock, so two calls running at once cannot both write the same
    // preview.
    std::optional<Previewed> kept = std::exchange(previewed_, std::nullopt);
    // Compared byte for byte: the same arguments with other spacing or key order count as
    // different and are simply computed again.
    if (kept && kept->raw != raw) kept.reset();
    return kept;
  }

  // The kept text written when the path still leads, within the roots, to the file
  // it was made from; false, with nothing written, when it does not.
  Result<bool> writePreviewed(const Outcome& kept) const {
    // Checked again because links may have changed since the preview. A refusal also gives false
    // here, so that the full computation reports it in its usual words.
    auto real = writablePath(target_, kept.path);
    if (!real || *real != kept.real) return false;
    // Gives false as well when the file no longer fits its stamp, and the edits then run on the
    // newer content.
    return writeFileEncodedIfStamped(kept.real, kept.path, kept.after, kept.before.kind, kept.stamp);
  }

  WriterTarget target_;
  bool multi_;
  mutable std::mutex mu_;
  mutable std::optional<Previewed> previewed_;
};

class EditFile final : public EditTool {
 public:
  explicit EditFile(WriterTarget target) : EditTool(std::move(target), false) {}

  std::string Description() const override {
    return "Replace an exact string in a file with another. old_string must occur exactly once; add "
           "surrounding context to disambiguate. Use for targeted edits instead of rewriting the whole file.";
  }
  std::string Name() const override { return std::string(kEditFileName); }
  std::string Schema() const override {
    Json properties = Json::object();
    properties["path"] = {{"type", "string"}, {"description", "File path"}};
    properties["old_string"] = {{"type", "string"},
                                {"description", "Exact text to replace (must be unique in the file)"}};
    properties["new_string"] = {{"type", "string"},
                                {"description", "Replacement text (may be empty to delete)"}};
    // replace_all is not offered, in keeping with the decoder, which resets it.
    return MustMarshal({{"type", "object"},
                        {"properties", properties},
                        {"required", Json::array({"path", "old_string", "new_string"})}});
  }

 private:
  Result<EditFileArgs> decode(std::string_view raw) const override { return decodeEditFileArgs(raw); }
  std::string resultText(const Outcome& outcome) const override {
    return outcome.tolerant ? Sprintf("edited %s (fuzzy match)", outcome.path)
                            : Sprintf("edited %s", outcome.path);
  }
};

class MultiEdit final : public EditTool {
 public:
  explicit MultiEdit(WriterTarget target) : EditTool(std::move(target), true) {}

  std::string Description() const override {
    return "Apply a list of edits to a single file atomically: each edit runs against the result of the "
           "previous one, all in memory; the file is rewritten only if every edit succeeds. Cheaper and "
           "safer than chaining edit_file calls — a failure in step 3 leaves the file untouched instead of "
           "half-edited.";
  }
  std::string Name() const override { return std::string(kMultiEditName); }
  std::string Schema() const override {
    Json item_properties = Json::object();
    item_properties["old_string"] = {
        {"type", "string"},
        {"description", "Exact text to find. Without replace_all, must match exactly once."}};
    item_properties["new_string"] = {{"type", "string"},
                                     {"description", "Replacement text (empty deletes)."}};
    item_properties["replace_all"] = {
        {"type", "boolean"}, {"description", "Replace every occurrence instead of requiring uniqueness."}};
    Json properties = Json::object();
    properties["path"] = {{"type", "string"}, {"description", "File path"}};
    // minItems tells the model what the decoder enforces anyway by refusing an empty list.
    properties["edits"] = {
        {"type", "array"},
        {"minItems", 1},
        {"description", "Ordered edits. Each step sees the file as left by the previous step."},
        {"items",
         {{"type", "object"},
          {"properties", item_properties},
          {"required", Json::array({"old_string", "new_string"})}}}};
    Json schema = {
        {"type", "object"}, {"properties", properties}, {"required", Json::array({"path", "edits"})}};
    return *MarshalIndent(schema, "", "  ");
  }

 private:
  Result<EditFileArgs> decode(std::string_view raw) const override { return decodeMultiEditArgs(raw); }
  std::string resultText(const Outcome& outcome) const override {
    // For two edits with four places changed this reads "2 edits applied (4 total replacements)".
    std::string text = Sprintf("multi_edit %s: %d edits applied (%d total replacements)", outcome.path,
                               outcome.steps, outcome.replacements);
    return outcome.tolerant ? text + " (fuzzy match)" : text;
  }
};

}  // namespace

ToolPtr NewEditFile(WriterTarget target) {
  return std::make_shared<EditFile>(std::move(target));
}
// Each tool object keeps its own preview, so one made by edit_file is never written by multi_edit.
ToolPtr NewMultiEdit(WriterTarget target) {
  return std::make_shared<MultiEdit>(std::move(target));
}

}  // namespace kestrune::tool::builtin
