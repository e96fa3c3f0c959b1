// Small journal fixtures for the tests of this package: receipts as the checkpoint
// store writes them for one clean agent edit, to be varied one field at a time.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint/records.h"
#include "provenance/records.h"

namespace kestrune::provenance::testing {

inline checkpoint::Fingerprint Fp(std::string_view bytes) {
  return checkpoint::fingerprintBytes(bytes);
}

inline CurrentObservation Present(std::string_view bytes) {
  return {std::string(kObservationPresent), Fp(bytes)};
}

// A complete, succeeded agent update of path that left after_bytes, naming its path
// twice (primary and list) as the store does.
inline checkpoint::WriteReceipt AgentUpdate(std::string path, std::string_view after_bytes,
                                            int64_t turn = 0) {
  checkpoint::WriteReceipt r;
  r.receipt_id = "receipt-" + path;
  r.tool = "edit_file";
  r.path = path;
  r.paths = {path};
  r.turn = turn;
  r.origin = "agent";
  r.outcome = "succeeded";
  r.operation = "update";
  r.complete = true;
  r.after = Fp(after_bytes);
  r.succeeded = true;
  r.changed = true;
  return r;
}

inline checkpoint::WriteReceipt Varied(checkpoint::WriteReceipt r,
                                       const std::function<void(checkpoint::WriteReceipt&)>& change) {
  change(r);
  return r;
}

inline checkpoint::FileSnap TextSnap(std::string path, std::string content) {
  checkpoint::FileSnap s;
  s.path = std::move(path);
  s.content = std::move(content);
  s.encoding = 0;
  return s;
}

inline checkpoint::Checkpoint Turn(int64_t turn, std::vector<checkpoint::FileSnap> files,
                                   std::vector<checkpoint::WriteReceipt> receipts) {
  checkpoint::Checkpoint cp;
  cp.turn = turn;
  cp.files = std::move(files);
  cp.receipts = std::move(receipts);
  return cp;
}

inline checkpoint::JournalView Journal(std::vector<checkpoint::Checkpoint> turns, std::string root = "/ws") {
  checkpoint::JournalView j;
  j.session_id = "session-1";
  j.root = std::move(root);
  j.turns = std::move(turns);
  for (const auto& cp : j.turns) j.receipts.insert(j.receipts.end(), cp.receipts.begin(), cp.receipts.end());
  return j;
}

}  // namespace kestrune::provenance::testing
