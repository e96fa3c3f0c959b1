// What one writer tool call holds while it runs: the writer lock of the shared
// WriterAuthority, then the workspace-mutation lease under the owner "agent-writer",
// and the edit hooks read once for the call. The tool path asks IsWriterCall first
// and, for a writer, keeps the slot until the call has finished:
//
//   if (IsWriterCall(*t, args, durable_edit_name)) {
//     auto slot = AcquireWriterSlot(ctx, authority);
//     if (!slot) return Blocked(WriterBlockedOutput(slot.error()));
//     auto before = slot->hooks().before;   // snapshot before the write
//     ...                                   // slot released on every way out
//   }
//
// Both waits watch ctx, so a cancelled turn stops waiting behind a long writer or
// an outside lease holder (a restore) instead of hanging until it ends. Lock order
// is always the writer lock before the lease; neither is re-entrant, which is why
// the delegation tools are never writers themselves: their sub-agents' writer
// calls take the slot on the same authority.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/writer_authority.h"
#include "base/context.h"
#include "base/error.h"
#include "mutation/lease.h"
#include "tool/tool.h"

namespace kestrune::agent {

inline constexpr std::string_view kWriterLeaseOwner = "agent-writer";

// The tools that delegate to a sub-agent ("task", "worker").
bool IsDelegationTool(std::string_view name);

// True when the call must run as a writer: the tool is not read-only and offers a
// change preview, or is a durable-edit tool by name, or declares that these
// arguments change the workspace. Delegation tools never are.
bool IsWriterCall(const tool::Tool& t, std::string_view args, bool durable_edit_name = false);

class WriterSlot {
 public:
  WriterSlot() = default;
  WriterSlot(WriterSlot&&) noexcept = default;
  WriterSlot& operator=(WriterSlot&& other) noexcept;
  WriterSlot(const WriterSlot&) = delete;
  WriterSlot& operator=(const WriterSlot&) = delete;
  ~WriterSlot() { Release(); }

  const WriterAuthority::Hooks& hooks() const { return hooks_; }
  // The lease first, then the writer lock; later calls do nothing.
  void Release();

 private:
  friend Result<WriterSlot> AcquireWriterSlot(const Context&, const std::shared_ptr<WriterAuthority>&);
  ReleaseFunc writer_;
  mutation::Release lease_;
  WriterAuthority::Hooks hooks_;
};

// Takes the writer lock, then the lease. Fails with ctx.Err() when ctx ends while
// waiting for the writer lock, and with the lease's error (also a cancellation)
// otherwise; nothing stays held after a failure. A null authority gives an empty
// slot that holds nothing.
Result<WriterSlot> AcquireWriterSlot(const Context& ctx, const std::shared_ptr<WriterAuthority>& authority);

// The writer lock alone, waiting until it is free or ctx ends.
Result<ReleaseFunc> AcquireLifecycle(const Context& ctx, const std::shared_ptr<WriterAuthority>& authority);

// The result text the model sees when AcquireWriterSlot failed with err.
std::string WriterBlockedOutput(const Error& err);

// "edit-" and 16 lower-case hexadecimal digits of a process-wide counter: the
// correlation that ties a writer's preview to its receipt.
std::string NextEditCorrelationID();

}  // namespace kestrune::agent
