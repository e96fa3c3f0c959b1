// Test doubles for the agent's tests: a provider that replays scripted chunks into
// its queue and records the requests it got, and a sink that keeps every event.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "event/event.h"
#include "event/sink.h"
#include "provider/provider.h"

namespace kestrune::agent::testing {

// Every successful Stream call builds a new channel from the current chunks_, so a test with
// several rounds sees the same script again unless it changes chunks_ in between. Tests set the
// public fields without taking mu_, so they do it while no Stream call can be running.
class ScriptedProvider : public provider::Provider, public provider::ImageGenerationProvider {
 public:
  explicit ScriptedProvider(std::vector<provider::Chunk> chunks = {}) : chunks_(std::move(chunks)) {}
  std::string Name() const override { return "scripted"; }
  // The chunks are all queued before the call returns and the queue is closed after
  // them, unless keep_open is set (then the test closes it, or cancels).
  Result<provider::ChunkStream> Stream(const Context&, const provider::Request& request) override {
    std::lock_guard lock(mu_);
    // Recorded ahead of the refusal check, so requests() also holds the requests that were
    // refused.
    requests_.push_back(request);
    if (refuse_) return Fail(refuse_);
    // The results of TrySend are ignored, so the capacity has to cover the whole script: three
    // chunks get a channel of four. An empty script still gets a capacity of one.
    auto ch = std::make_shared<Channel<provider::Chunk>>(chunks_.size() + 1);
    for (auto& c : chunks_) ch->TrySend(c);
    if (!keep_open_) ch->Close();
    // The test and the caller share this channel, which is how a test closes a stream left open. A
    // refused call returns earlier and leaves last_ as it was.
    last_ = ch;
    return ch;
  }
  std::pair<std::string, bool> ImageGenerationModel() const override {
    return {image_model_, !image_model_.empty()};
  }

  // Returns a copy made under the lock, so a test can walk it while other calls are still being
  // recorded.
  std::vector<provider::Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  provider::ChunkStream last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

  std::vector<provider::Chunk> chunks_;
  bool keep_open_ = false;
  Error refuse_;
  std::string image_model_;

 private:
  mutable std::mutex mu_;
  std::vector<provider::Request> requests_;
  provider::ChunkStream last_;
};

// Previews are emitted from the threads of a parallel run, so Emit locks; events are kept in the
// order in which their emitters got the lock.
class RecordingSink : public event::Sink {
 public:
  void Emit(const event::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<event::Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<event::Event> of(event::Kind kind) const {
    std::vector<event::Event> out;
    // events() takes mu_ and hands back a copy, so this method must not lock mu_ itself: the mutex
    // is not recursive.
    for (auto& e : events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<event::Event> events_;
};

inline provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

inline provider::Chunk TextChunk(std::string text) {
  provider::Chunk c;
  c.type = provider::ChunkType::kText;
  c.text = std::move(text);
  return c;
}

inline provider::Chunk ReasoningChunk(std::string text, std::string signature = "") {
  provider::Chunk c;
  c.type = provider::ChunkType::kReasoning;
  c.text = std::move(text);
  c.signature = std::move(signature);
  return c;
}

// The total is derived, so prompt 10 and completion 5 give 15; hit and miss are passed on without
// being checked against prompt.
inline provider::Chunk UsageChunk(int64_t prompt, int64_t completion, int64_t hit, int64_t miss) {
  provider::Chunk c;
  c.type = provider::ChunkType::kUsage;
  c.usage = provider::Usage{prompt, completion, prompt + completion, hit, miss, 0, "stop"};
  return c;
}

inline provider::Chunk ToolCallChunk(provider::ChunkType type, std::string id, std::string name,
                                     std::string args = "{}") {
  provider::Chunk c;
  c.type = type;
  c.tool_call = provider::ToolCall{std::move(id), std::move(name), std::move(args), "", 0, 0};
  return c;
}

inline provider::Chunk DoneChunk() {
  provider::Chunk c;
  c.type = provider::ChunkType::kDone;
  return c;
}

// This error arrives inside the stream, after the chunks queued ahead of it, whereas refuse_ fails
// the call before there is a stream.
inline provider::Chunk ErrorChunk(Error err) {
  provider::Chunk c;
  c.type = provider::ChunkType::kError;
  c.err = std::move(err);
  return c;
}

inline provider::Chunk ImageChunk(std::string media_type, std::string data, std::string revised = "") {
  provider::Chunk c;
  c.type = provider::ChunkType::kImage;
  c.image = provider::GeneratedImage{std::move(media_type), std::move(data), std::move(revised)};
  return c;
}

}  // namespace kestrune::agent::testing
