// The bound methods of checkpoints, rewinds, their undo and hunk rejection. The
// short names act on the active tab.
#include "desktop/app.h"
#include "desktop/app_method_args.h"
#include "provenance/reject_records.h"

namespace kestrune::desktop {

using methods::BoolArg;
using methods::Done;
using methods::IntArg;
using methods::StringArg;

void App::BindRewindMethods(shell::Methods& m) {
  m["Checkpoints"] = [this](const Context&, const Json&) -> Result<Json> { return Json(Checkpoints()); };
  m["CheckpointsForTab"] = [this](const Context&, const Json& args) -> Result<Json> {
    return Json(CheckpointsForTab(TRY(StringArg(args, 0))));
  };
  m["ToolResultForTab"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string tab = TRY(StringArg(args, 0)), call = TRY(StringArg(args, 1));
    auto data = ToolResultForTab(tab, call);
    if (!data) return nullptr;
    return Json{{"args", data->Args}, {"output", data->Output}};
  };
  m["PreviewRewind"] = [this](const Context&, const Json& args) -> Result<Json> {
    int64_t turn = TRY(IntArg(args, 0));
    std::string scope = TRY(StringArg(args, 1));
    return Json(TRY(PreviewRewind(turn, scope)));
  };
  m["PreviewRewindForTab"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string tab = TRY(StringArg(args, 0));
    int64_t turn = TRY(IntArg(args, 1));
    std::string scope = TRY(StringArg(args, 2));
    return Json(TRY(PreviewRewindForTab(tab, turn, scope)));
  };
  m["ApplyRewind"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string plan = TRY(StringArg(args, 0));
    bool force = TRY(BoolArg(args, 1));
    return Json(TRY(ApplyRewind(plan, force)));
  };
  m["ApplyRewindForTab"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string tab = TRY(StringArg(args, 0)), plan = TRY(StringArg(args, 1));
    bool force = TRY(BoolArg(args, 2));
    return Json(TRY(ApplyRewindForTab(tab, plan, force)));
  };
  m["UndoRewindForTab"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string tab = TRY(StringArg(args, 0)), undo = TRY(StringArg(args, 1));
    return Json(TRY(UndoRewindForTab(tab, undo)));
  };
  m["PreviewRejectHunk"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string tab = TRY(StringArg(args, 0)), snapshot = TRY(StringArg(args, 1)),
                hunk = TRY(StringArg(args, 2));
    return Json(TRY(PreviewRejectHunk(tab, snapshot, hunk)));
  };
  m["ApplyRejectHunk"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string tab = TRY(StringArg(args, 0)), preview = TRY(StringArg(args, 1));
    bool force = TRY(BoolArg(args, 2));
    return Json(TRY(ApplyRejectHunk(tab, preview, force)));
  };
  m["Rewind"] = [this](const Context&, const Json& args) -> Result<Json> {
    int64_t turn = TRY(IntArg(args, 0));
    std::string scope = TRY(StringArg(args, 1));
    return Done(Rewind(turn, scope));
  };
}

}  // namespace kestrune::desktop
