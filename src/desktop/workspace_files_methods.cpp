// The workspace file features bound for the page by name.
#include "base/format.h"
#include "desktop/media_route.h"
#include "desktop/workspace_files.h"

namespace kestrune::desktop {

namespace {

// Fills a table that maps method names to handlers taking a JSON array of arguments. One and Two
// check and unpack one or two texts and pass them to a lambda, which calls the WorkspaceFiles
// method; Done and Value turn its outcome into JSON or a failure. Arguments are checked before the
// operation starts, so a malformed call changes nothing. The lambdas capture this, so the object
// must outlive the table.
Result<std::string> Text(const Json& args, size_t i) {
  // The size is tested before args[i] is read. Messages count from 1: index 1 on a one-element
  // array gives "argument 2 must be a text".
  if (!args.is_array() || args.size() <= i || !args[i].is_string())
    return Fail(Errorf("argument %d must be a text", int(i + 1)));
  return args[i].get<std::string>();
}

Result<bool> Flag(const Json& args, size_t i) {
  // No conversion is made: the number 1 or the text "true" is refused.
  if (!args.is_array() || args.size() <= i || !args[i].is_boolean())
    return Fail(Errorf("argument %d must be true or false", int(i + 1)));
  return args[i].get<bool>();
}

// Success has no value to carry, so the page receives a JSON null.
Result<Json> Done(const Error& err) {
  if (err) return Fail(err);
  return nullptr;
}

// Needs a T that Json can be built from; a failure passes its error on unchanged.
template <class T>
Result<Json> Value(Result<T> r) {
  if (!r) return Fail(r.error());
  return Json(*r);
}

using Fn1 = std::function<Result<Json>(const std::string&)>;
using Fn2 = std::function<Result<Json>(const std::string&, const std::string&)>;

shell::Method One(Fn1 fn) {
  return [fn = std::move(fn)](const Context&, const Json& args) -> Result<Json> {
    return fn(TRY(Text(args, 0)));
  };
}

shell::Method Two(Fn2 fn) {
  return [fn = std::move(fn)](const Context&, const Json& args) -> Result<Json> {
    // Unpacked in its own statement so that the order is fixed: when both arguments are bad, the
    // error names the first.
    std::string a = TRY(Text(args, 0));
    return fn(a, TRY(Text(args, 1)));
  };
}

}  // namespace

void WorkspaceFiles::AddMethods(shell::Methods& m) {
  m["ListDir"] = One([this](const std::string& dir) -> Result<Json> { return Json(ListDir(dir)); });
  m["SearchFileRefs"] = One([this](const std::string& q) -> Result<Json> {
    // No result becomes null, which the page can tell from an empty list.
    auto found = SearchFileRefs(q);
    return found ? Json(*found) : Json(nullptr);
  });
  m["InspectWorkspacePath"] =
      One([this](const std::string& r) -> Result<Json> { return Json(InspectWorkspacePath(r)); });
  m["ReadFile"] = One([this](const std::string& p) -> Result<Json> { return Json(ReadFile(p)); });
  m["ReadFileForTab"] = Two([this](const std::string& t, const std::string& p) -> Result<Json> {
    return Json(ReadFileForTab(t, p));
  });
  m["OpenWorkspacePath"] = One([this](const std::string& p) { return Done(OpenWorkspacePath(p)); });
  m["RevealWorkspacePath"] = One([this](const std::string& p) { return Done(RevealWorkspacePath(p)); });
  m["RevealWorkspacePathForTab"] = Two(
      [this](const std::string& t, const std::string& p) { return Done(RevealWorkspacePathForTab(t, p)); });
  m["RevealPath"] = One([this](const std::string& p) { return Done(RevealPath(p)); });

  m["SavePastedImage"] = One([this](const std::string& d) { return Value(SavePastedImage(d)); });
  // Written without One because it takes no arguments and needs the call's context, which One does
  // not pass on.
  m["SaveClipboardImage"] = [this](const Context& ctx, const Json&) {
    return Value(SaveClipboardImage(ctx));
  };
  m["SavePastedFile"] =
      Two([this](const std::string& n, const std::string& d) { return Value(SavePastedFile(n, d)); });
  m["AttachmentDataURL"] = One([this](const std::string& p) { return Value(AttachmentDataURL(p)); });
  m["ConversationImageForTab"] = Two(
      [this](const std::string& t, const std::string& p) { return Value(ConversationImageForTab(t, p)); });
  m["AttachDropped"] = One([this](const std::string& p) { return Value(AttachDropped(p)); });

  m["CopyWorkspaceImage"] = One([this](const std::string& p) { return Done(CopyWorkspaceImage(p)); });
  m["CopyWorkspaceImageForTab"] = Two(
      [this](const std::string& t, const std::string& p) { return Done(CopyWorkspaceImageForTab(t, p)); });
  m["SaveWorkspaceImageAs"] = One([this](const std::string& p) { return Value(SaveWorkspaceImageAs(p)); });
  m["SaveWorkspaceImageAsForTab"] = Two(
      [this](const std::string& t, const std::string& p) { return Value(SaveWorkspaceImageAsForTab(t, p)); });
  m["PickExportFile"] =
      Two([this](const std::string& n, const std::string& t) { return Value(PickExportFile(n, t)); });
  m["SaveExportFile"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string path = TRY(Text(args, 0));
    std::string content = TRY(Text(args, 1));
    // The flag is checked while the call's arguments are evaluated, so a missing third argument
    // fails before anything is saved.
    return Done(SaveExportFile(path, content, TRY(Flag(args, 2))));
  };
}

shell::Middleware WorkspaceFiles::MediaMiddleware() {
  return WorkspaceMediaMiddleware(media_tokens_);
}

}  // namespace kestrune::desktop
