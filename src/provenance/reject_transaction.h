// One reject as a journalled transaction: the intent is made durable before the
// workspace file is touched, and every later failure is reported in a form that
// says whether the file may have changed (so recovery must look) or certainly not.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "checkpoint/records.h"
#include "provenance/reject_intent.h"
#include "provenance/reject_records.h"

namespace kestrune::provenance {

struct rejectTransactionOps {
  std::function<Error(const rejectIntent&)> persist;
  std::function<Error(std::string_view path)> reauthorize;
  std::function<Error(std::string_view result_bytes)> write;
  std::function<Result<std::string>()> observe;  // the bytes the file holds after the write
  std::function<Error(const checkpoint::EditReceipt&)> record;
  std::function<Error(std::string_view intent_id)> clear;
};

// Persist, re-authorise, write, observe, record, clear: "applied" when all held;
// "incomplete" or "stale" while the file is certainly untouched; otherwise
// "recovery-required" under the intent's id.
RejectResult executeRejectTransaction(const rejectTransactionOps& ops, const rejectIntent& intent);

}  // namespace kestrune::provenance
