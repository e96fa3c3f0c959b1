/*
 * Wraps a parent sink so that a child's tool and usage events reach it relabelled. NestedSink
 * takes the parent and the call id from the context and builds the wrapper through subSinkFor;
 * wrappers stack, with each one adding its id in front.
 */
#include "agent/subagent/run_sink.h"

#include <string>
#include <utility>

#include "agent/context_values.h"
#include "event/event.h"

namespace kestrune::agent {
namespace {

class ForwardingSink final : public event::Sink {
 public:
  ForwardingSink(std::string parent_id, event::SinkPtr parent)
      : parent_id_(std::move(parent_id)), parent_(std::move(parent)) {}

  void Emit(const event::Event& e) override {
    switch (e.kind) {
      case event::Kind::kToolDispatch:
      case event::Kind::kToolResult:
      case event::Kind::kToolPreview: {
        event::Event copy = e;
        copy.tool.parent_id = parent_id_;
        // Under "q" inside "p", id "d" becomes "q/d" and then "p/q/d".
        copy.tool.id = parent_id_ + "/" + e.tool.id;
        parent_->Emit(copy);
        return;
      }
      case event::Kind::kUsage: {
        // A label set by the emitter or a deeper wrapper is kept.
        if (!e.usage_source.empty()) {
          parent_->Emit(e);
          return;
        }
        event::Event copy = e;
        copy.usage_source = std::string(kSubagentUsageSource);
        parent_->Emit(copy);
        return;
      }
      default:
        return;
    }
  }

 private:
  std::string parent_id_;
  event::SinkPtr parent_;
};

}  // namespace

event::SinkPtr subSinkFor(std::string_view parent_call_id, event::SinkPtr parent) {
  // Emit calls parent_ without a check, so a null parent is replaced here.
  if (!parent) parent = event::Discard();
  return std::make_shared<ForwardingSink>(std::string(parent_call_id), std::move(parent));
}

event::SinkPtr NestedSink(const Context& ctx, event::SinkPtr sink) {
  CallContextResult call = CallContext(ctx);
  if (call.found && call.sink) return subSinkFor(call.parent_call_id, call.sink);
  return sink;
}

event::SinkPtr subSink(const Context& ctx) { return NestedSink(ctx, event::Discard()); }

}  // namespace kestrune::agent
