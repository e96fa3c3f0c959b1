/*
 * Renders the saved sessions of one directory as a Markdown table for the model. The store
 * supplies the sessions in order and the tool keeps that order; it adds a preview per session and
 * prints base file names, which read_session accepts as its session argument. The directory is
 * fixed at construction, and a listing error becomes the tool's error.
 */
#include "agent/store/session_list.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "sessiontool/session_tools.h"
#include "sessiontool/session_view.h"

namespace kestrune::sessiontool {
namespace {

// "2026-06-18 23:15" in the time's own offset.
std::string listTimestamp(const Time& t) {
  Time::Civil c = t.Fields();
  // Seconds are dropped, so sessions begun in the same minute can show the same time.
  return Sprintf("%04d-%02d-%02d %02d:%02d", c.year, c.month, c.day, c.hour, c.minute);
}

class ListSessionsTool final : public tool::Tool {
 public:
  explicit ListSessionsTool(std::string session_dir) : session_dir_(std::move(session_dir)) {}

  std::string Description() const override {
    return "List saved AI conversation sessions. Returns timestamp, model, turn count, preview, and file for "
           "each visible session, newest first. Uses session metadata (branch sidecar timestamps). Use "
           "read_session to view a session's conversation.";
  }
  std::string Name() const override { return std::string(kListSessionsName); }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return R"({"type":"object","properties":{},"required":[]})"; }

  // The context and the arguments are both ignored, so malformed arguments cannot make this tool
  // fail.
  tool::ExecuteResult Execute(const Context&, std::string_view) const override {
    auto listing = agent::ListSessionOrder(session_dir_);
    if (!listing) return {"", Errorf("list_sessions: %w", listing.error())};
    // Having no sessions is a normal result with its own text, not an error and not an empty
    // table.
    if (listing->empty()) return {"No sessions found.\n", {}};
    std::string out = Sprintf("# Saved Sessions (%d total)\n\n", listing->size());
    out += "| # | Timestamp | Model | Turns | Preview | File\n";
    out += "|---|-----------|-------|-------|-----------------|-----\n";
    for (size_t i = 0; i < listing->size(); ++i) {
      const auto& s = (*listing)[i];
      // Done for each session in the listing, so the work grows with the number of saved sessions;
      // there is no limit or paging.
      auto preview = agent::SessionPreview(s.path);
      // Rows count from 1, so index 0 prints as 1. The number is only for reading: sessions are
      // opened by file name.
      out += Sprintf("| %d | %s | %s | %d | %s | `%s`\n", i + 1, listTimestamp(s.last_activity_at),
                     modelFromPath(s.path), preview.turns, preview.preview, filepath::Base(s.path));
    }
    out += "\nUse `read_session` with the filename under \"File\" to view the session.\n";
    return {std::move(out), {}};
  }

 private:
  std::string session_dir_;
};

}  // namespace

tool::ToolPtr NewListSessionsTool(std::string session_dir) {
  return std::make_shared<ListSessionsTool>(std::move(session_dir));
}

}  // namespace kestrune::sessiontool
