#include "provenance/classify.h"

#include <string_view>

#include "base/strings.h"
#include "provenance/paths.h"

namespace kestrune::provenance::detail {
namespace {

using checkpoint::WriteReceipt;

inline constexpr std::string_view kOperationUnlink = "unlink";

bool succeededChange(const WriteReceipt& r) {
  return r.outcome == checkpoint::kOutcomeSucceeded && r.changed && r.after.has_value();
}

bool renamesOrUnlinks(const WriteReceipt& r) {
  return r.operation == checkpoint::kOperationRename || r.operation == kOperationUnlink;
}

bool grouped(const WriteReceipt& r) {
  return !strings::TrimSpace(r.group_id).empty();
}

// Whether disk now is what the receipt says the write left behind.
bool afterMatchesDisk(const FileState& file, const checkpoint::Fingerprint& after) {
  if (file.observation.state == kObservationPresent) {
    return after.exists && after.size == file.current.size && after.sha256 == file.current.sha256;
  }
  return file.observation.state == kObservationMissing && !after.exists;
}

void attribute(FileState& file, std::string_view source, std::string_view reason) {
  file.sources.emplace_back(source);
  file.attribution_reason = reason;
}

std::string_view reasonForOutcome(std::string_view outcome) {
  if (outcome == checkpoint::kOutcomeFailed) return "latest-receipt-failed";
  if (outcome == checkpoint::kOutcomeAmbiguous) return "latest-receipt-ambiguous";
  if (outcome == checkpoint::kOutcomeNoOp) return "latest-receipt-no-op";
  return "latest-receipt-unknown";
}

// A complete, succeeded, changing write: its origin and disk decide.
void attributeSucceeded(FileState& file, const WriteReceipt& r) {
  if (renamesOrUnlinks(r)) {
    attribute(file, kSourceExternal, "latest-receipt-untrusted-operation");
    file.file_level_reason = "rename-untrusted";
    return;
  }
  const bool match = afterMatchesDisk(file, *r.after);
  if (r.origin == checkpoint::kOriginAgent) {
    if (match) {
      attribute(file, kSourceAgent, "latest-agent-match");
    } else {
      attribute(file, kSourceExternalAfterAgent, "current-differs-from-latest-agent");
    }
  } else if (r.origin == checkpoint::kOriginUserAuthorized) {
    if (match) {
      attribute(file, kSourceUserAuthorized, "latest-user-authorized-match");
    } else {
      attribute(file, kSourceExternal, "current-differs-from-latest-user-authorized");
    }
  } else {
    attribute(file, kSourceExternal, "latest-receipt-unknown-origin");
    return;
  }
  file.trusted = match;
}

std::string_view operationReason(std::string_view operation) {
  if (operation == checkpoint::kOperationCreate) return "create-operation";
  if (operation == checkpoint::kOperationDelete) return "delete-operation";
  if (operation == checkpoint::kOperationRename) return "rename-operation";
  if (operation == kOperationUnlink) return "unlink-operation";
  if (operation != checkpoint::kOperationUpdate) return "unsupported-operation";
  return "";
}

// The first rule that keeps the change from being cut into hunks, or empty.
std::string_view hunkRefusal(const FileState& file, const WriteReceipt* latest, bool discontinuous,
                             bool history_complete) {
  if (latest == nullptr) return "missing-writer-receipt";
  if (!history_complete) return "history-incomplete";
  const size_t members = uniqueReceiptMemberCount(*latest);
  if (!latest->complete)
    return members > 1 || grouped(*latest) ? "incomplete-multi-path" : "incomplete-operation";
  if (members != 1) return "multi-path-operation";
  if (std::string_view op = operationReason(latest->operation); !op.empty()) return op;
  if (!succeededChange(*latest)) return "untrusted-writer-receipt";
  if (!latest->after->exists) return "after-state-missing";
  if (discontinuous) return "history-discontinuous";
  if (!file.earliest_before || !file.earliest_before->content) return "missing-before-state";
  if (file.observation.state == kObservationUnknown) return "current-observation-unknown";
  if (file.observation.state == kObservationMissing) return "current-missing";
  return "";
}

}  // namespace

bool receiptDiscontinuesHunkHistory(const WriteReceipt& r) {
  const bool clean_update = r.complete && r.operation == checkpoint::kOperationUpdate && succeededChange(r) &&
                            r.after->exists && uniqueReceiptMemberCount(r) == 1;
  return !clean_update;
}

void classifyLatestBarrier(FileState& file, const WriteReceipt& latest,
                           const checkpoint::JournalView& journal) {
  file.last_writer = latest;
  if (file.observation.state == kObservationUnknown) {
    return attribute(file, kSourceExternal, "current-observation-unknown");
  }
  // A journal with a gap still vouches for receipts newer than the gap, when it
  // knows where the gap ends.
  if (!journal.history_complete &&
      (journal.history_authority_version <= 0 || journal.history_gap_through >= latest.turn)) {
    return attribute(file, kSourceExternal, "history-incomplete");
  }
  if (!latest.complete) {
    attribute(file, kSourceExternal, "latest-receipt-incomplete");
    // Duplicates count here: a receipt naming its one path twice is still refused
    // as a whole rather than guessed at.
    if (receiptMemberPaths(latest).size() >= 2 || grouped(latest)) {
      file.file_level_reason = "incomplete-multi-path";
    } else if (renamesOrUnlinks(latest)) {
      file.file_level_reason = "rename-untrusted";
    }
    return;
  }
  if (latest.origin.empty() || latest.outcome.empty() || latest.operation.empty()) {
    return attribute(file, kSourceExternal, "latest-receipt-legacy");
  }
  if (succeededChange(latest)) return attributeSucceeded(file, latest);
  attribute(file, kSourceExternal, reasonForOutcome(latest.outcome));
}

void classifyHunkEligibility(FileState& file, const WriteReceipt* latest, bool history_discontinuous,
                             bool history_complete) {
  std::string_view refusal = hunkRefusal(file, latest, history_discontinuous, history_complete);
  file.hunk_eligible = refusal.empty();
  file.hunk_unavailable_reason = refusal;
}

}  // namespace kestrune::provenance::detail
