// Helpers of the controller's checkpoint tests: a controller over a real executor
// agent that may write files in a temporary workspace, with its session file bound.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "agent/gate.h"
#include "control/checkpoint_manager.h"
#include "control/session_checkpoints.h"
#include "control/test_util.h"
#include "fileutil/test_util.h"
#include "tool/builtin/text_writers.h"

namespace kestrune::control::testing {

struct CheckpointFixture {
  fileutil::testing::TempDir tmp;
  std::string ws = tmp.Join("ws");
  std::string session_path = tmp.Join("20260101-000000.000000000-a.jsonl");
  std::unique_ptr<Fixture> f;

  CheckpointFixture() {
    std::filesystem::create_directories(ws);
    ControllerOptions opts;
    opts.WorkspaceRoot = ws;
    opts.SessionPath = session_path;
    f = std::make_unique<Fixture>(std::move(opts));
    f->agent->Tools()->Add(tool::builtin::NewWriteFile({ws, {ws}, {}}));
    f->agent->SetGate(agent::AllowAllGate());
  }
  CheckpointManager& manager() const { return *f->ctl->Checkpointing().Manager(); }
  // One write_file call of the executor, as the model would ask for it; its output.
  std::string Write(std::string id, const std::string& name, std::string_view content) {
    provider::ToolCall call;
    call.id = std::move(id);
    call.name = "write_file";
    call.arguments = MustMarshal(Json{{"path", ws + "/" + name}, {"content", content}});
    auto outputs = f->agent->executeBatch(Context::Background(), {call});
    return outputs.empty() ? "" : outputs[0];
  }
};

}  // namespace kestrune::control::testing
