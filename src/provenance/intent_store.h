// The durable journal of reject intents: at most one intent file in a session's
// checkpoint directory, replaced whole by a flushed rename and removed durably, so
// that after a crash it is either the previous intent, the new one, or none.
//   auto store = TRY(OpenRejectIntentStore(checkpoint_dir));
//   TRY(store->Persist(intent));  // before the workspace file is touched
//   ...
//   TRY(store->Clear(intent.id)); // once the receipt is recorded
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/file.h"
#include "fileutil/strict_write.h"
#include "provenance/reject_intent.h"

namespace kestrune::provenance {

inline constexpr std::string_view kRejectIntentFile = "selective-reject-intent.json";
inline const Error kErrIntentStoreClosed = Error::New("file already closed");

class rejectIntentStore {
 public:
  virtual ~rejectIntentStore() = default;
  virtual std::string Path() const = 0;
  // Whether the intent reached stable storage (moved into place, directory flushed).
  virtual Result<bool> Persist(const rejectIntent& intent) = 0;
  // The intent on disk, or none when there is no file.
  virtual Result<std::optional<rejectIntent>> Load() = 0;
  // Removes the intent when it has id: whether no intent remains.
  virtual Result<bool> Clear(std::string_view id) = 0;
  virtual Error Close() = 0;
};

// The file-system steps of the store, replaceable so tests can fail or stop each one.
struct rejectIntentStoreOps {
  std::function<Result<size_t>(fileutil::File&, std::string_view)> write;
  std::function<Error(fileutil::File&)> sync_file;
  std::function<fileutil::StrictResult(const std::string& tmp, const std::string& final_path)> replace;
  std::function<Error(const std::string& dir)> sync_dir;
  std::function<fileutil::RemoveResult(const std::string& path)> remove;
};

rejectIntentStoreOps defaultRejectIntentStoreOps();

Result<std::unique_ptr<rejectIntentStore>> openRejectIntentStoreWithOps(const std::string& dir,
                                                                        rejectIntentStoreOps ops);
// The store over dir with the durable file operations.
Result<std::unique_ptr<rejectIntentStore>> OpenRejectIntentStore(const std::string& dir);

}  // namespace kestrune::provenance
