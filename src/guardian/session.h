// The reviewing model of a session: a small agent of its own that judges a tool call
// in the user's place before the user is asked. It sees the main conversation only as
// untrusted evidence (in full, or what was added since its last review), keeps its own
// conversation across reviews and saves it beside the session. It fails closed:
// every failure (model error, broken stream, deadline, unreadable verdict) is a denial.
//
//   auto g = guardian::NewSession(prov, guardian::ReviewerTools(session_tools.get()),
//                                 guardian::PolicyPrompt(), model, pricing, 0.0, sink);
//   auto [allowed, reason] = g->Review(ctx, "bash", R"({"command":"rm -rf build"})", main_session);
//   g->ResetTurn();                       // at the start of every turn
//   g->Save(guardian::PathFor(session_path));
//
// Review holds the session's lock for the whole review, so parallel calls are judged
// one after another; Save, Load, Reset and ResetTurn wait for a running review.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/transcript/session.h"
#include "base/context.h"
#include "base/error.h"
#include "event/sink.h"
#include "guardian/denials.h"
#include "provider/provider.h"
#include "provider/usage.h"
#include "tool/registry.h"

namespace kestrune::agent {
class Agent;
}

namespace kestrune::guardian {

inline constexpr std::chrono::seconds kReviewTimeout{30};
inline const Error kErrPolicyPromptChanged = Error::New("guardian session policy prompt changed");

// How much of the main conversation the reviewer has seen.
struct TranscriptCursor {
  int64_t HistoryVersion = 0;  // the main session's rewrite version then
  int64_t EntryCount = 0;

  bool operator==(const TranscriptCursor&) const = default;
};

struct ReviewResult {
  bool allowed = false;
  std::string reason;  // empty when allowed
};

class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Never fails: a review that cannot judge denies, with the reason why.
  ReviewResult Review(const Context& ctx, std::string_view tool, std::string_view args,
                      const agent::SessionPtr& main);

  // The conversation at path and its cursor beside it (0600). A failed conversation
  // write leaves the cursor as it was.
  Error Save(std::string_view path);
  // Takes up a saved conversation; a missing file is a not-exist error, one made under
  // another policy prompt is discarded (kErrPolicyPromptChanged, after a Reset).
  Error Load(std::string_view path);
  void Reset();
  void ResetTurn();
  void Close() {}

  // The whole review, model call included, must end within this; kReviewTimeout by default.
  void SetReviewTimeout(std::chrono::nanoseconds timeout);
  TranscriptCursor cursor() const;

 private:
  friend std::shared_ptr<Session> NewSession(provider::ProviderPtr, std::shared_ptr<tool::Registry>,
                                             std::string, std::string_view,
                                             std::shared_ptr<const provider::Pricing>, double,
                                             event::SinkPtr);
  Session() = default;
  struct Verdict;
  Verdict reviewLocked(const Context& ctx, std::string_view tool, std::string_view args,
                       const agent::SessionPtr& main);
  std::string evidenceLocked(const agent::SessionPtr& main);
  bool validLoaded(const agent::Session& loaded) const;
  void emitAssessment(const Verdict& v, std::string_view tool, std::string_view args) const;

  provider::ProviderPtr prov_;
  std::shared_ptr<agent::Agent> agent_;
  event::SinkPtr sink_;
  std::shared_ptr<const provider::Pricing> pricing_;
  std::string policy_prompt_;
  std::shared_ptr<std::atomic<std::shared_ptr<const provider::Usage>>> last_usage_;

  mutable std::mutex mu_;
  agent::SessionPtr sess_;
  TranscriptCursor cursor_;
  DenialWindow denials_;
  int64_t review_count_ = 0;
  std::chrono::nanoseconds timeout_ = kReviewTimeout;
};

// The reviewer over prov with the tools of registry the reviewer may use; the model
// name is accepted for the caller's records and not used. A null sink discards.
std::shared_ptr<Session> NewSession(provider::ProviderPtr prov, std::shared_ptr<tool::Registry> registry,
                                    std::string policy_prompt, std::string_view model,
                                    std::shared_ptr<const provider::Pricing> pricing, double temperature,
                                    event::SinkPtr sink);

// The reviewer's conversation file of a session: the session path without ".jsonl",
// then ".guardian.jsonl"; empty for an empty path.
std::string PathFor(std::string_view session_path);
// Its cursor file: the conversation path without ".jsonl", then ".cursor.json".
std::string CursorPathFor(std::string_view session_path);

// The value of the first of "command", "file_path", "path", "pattern", "prompt" that
// holds a non-empty string, cut to 120 characters; empty otherwise.
std::string subject(std::string_view args);
std::string formatReviewRequest(std::string_view tool, std::string_view args);

}  // namespace kestrune::guardian
