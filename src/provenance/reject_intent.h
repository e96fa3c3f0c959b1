// The durable record of one reject in flight: everything needed to finish or forget
// it after a crash (who asked, the file's bytes before and after, the receipt to
// record), its compact JSON file form, and the checks every write and read make.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "checkpoint/records.h"

namespace kestrune::provenance {

inline constexpr std::string_view kRejectTool = "workspace.selective-reject";

struct rejectIntent {
  std::string id;          // "reject-" and 48 hex digits; also the lease's recovery id
  std::string receipt_id;  // "receipt-" and 48 hex digits
  std::string tab_id;
  std::string root_identity;
  std::string root_handle_identity;
  std::string session_id;
  std::string controller_boot_id;
  uint64_t controller_epoch = 0;
  uint64_t journal_generation = 0;
  std::string snapshot_id;
  std::string hunk_id;
  std::string path;
  checkpoint::Fingerprint before;
  checkpoint::Fingerprint result;
  std::string before_bytes;
  std::string result_bytes;
  std::string encoding;
  std::string eol;
  bool bom = false;
  bool final_newline = false;
  int64_t turn = 0;
  checkpoint::EditReceipt receipt;
};

// Whether the intent is whole and its receipt is the reject's own; the first broken
// rule's error.
Error validateRejectIntent(const rejectIntent& intent);

// The file's bytes: {"version":1,"intent":{...}}, compact, keys in a fixed order.
Result<std::string> marshalRejectIntent(const rejectIntent& intent);
// Decodes and validates the file's bytes, refusing keys the records do not have.
Result<rejectIntent> decodeRejectIntent(std::string_view bytes);

}  // namespace kestrune::provenance
