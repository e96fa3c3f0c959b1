// A sessions directory with a sub-agent store over its "subagents" folder, and the
// request of a task run, for the store and lineage tests.
#pragma once

#include <string>

#include "agent/store/session_store.h"
#include "agent/subagent/subagent_store.h"
#include "fileutil/test_util.h"
#include "provider/message.h"
#include "tool/registry.h"
#include "tool/test_tool.h"

namespace kestrune::agent::testing {

class StoreFixture {
 public:
  StoreFixture() : store_(NewSubagentStore(dir_.Join("subagents"))) { store_.WithClock(clock_); }

  const std::string& SessionDir() const { return dir_.path(); }
  std::string Join(const std::string& name) const { return dir_.Join(name); }
  SubagentStore& store() { return store_; }
  FakeClock& clock() { return clock_; }

  // A request that a later Request() reproduces exactly, owned by parent.
  static SubagentRequest Request(std::string parent) {
    SubagentRequest request;
    request.kind = "task";
    request.name = "task";
    request.workspace_root = "/work";
    request.parent_session = std::move(parent);
    request.parent_tool_call_id = "call_1";
    request.system_prompt = "You are a sub-agent.";
    request.registry = tool::NewRegistry();
    request.registry->Add(tool::testing::Fake("read_file"));
    request.model = "model-a";
    request.effort = "medium";
    return request;
  }

  // A completed transcript owned by parent holding one user message.
  std::string Completed(const std::string& parent, const std::string& text = "hello") {
    auto run = store_.PrepareFresh(Request(parent));
    provider::Message m;
    m.role = "user";
    m.content = text;
    run->session->Add(m);
    Error err = store_.SaveCompleted(&*run);
    if (err) ADD_FAILURE() << err.Text();
    return run->ref;
  }

 private:
  fileutil::testing::TempDir dir_;
  FakeClock clock_;
  SubagentStore store_;
};

}  // namespace kestrune::agent::testing
