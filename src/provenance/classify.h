// The per-file rules of change attribution, applied once the journal has been
// walked: what the latest receipt says about the file, and whether its change can
// be cut into hunks.
#pragma once

#include "checkpoint/records.h"
#include "provenance/records.h"

namespace kestrune::provenance::detail {

// Whether a receipt breaks the chain of clean single-file updates that lets the
// file's earliest before-state stand for the agent's change.
bool receiptDiscontinuesHunkHistory(const checkpoint::WriteReceipt& receipt);

// Sets last_writer, one source, the reason, trusted and the file-level reason from
// the latest receipt naming the file. Needs observation and current filled in.
void classifyLatestBarrier(FileState& file, const checkpoint::WriteReceipt& latest,
                           const checkpoint::JournalView& journal);

// Sets hunk_eligible or the reason it is not. Needs observation and earliest_before
// filled in; latest may be null.
void classifyHunkEligibility(FileState& file, const checkpoint::WriteReceipt* latest,
                             bool history_discontinuous, bool history_complete);

}  // namespace kestrune::provenance::detail
