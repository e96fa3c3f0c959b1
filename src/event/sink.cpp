/*
 * Supplies the sink that does nothing, the locking wrapper, the delivery of readiness audits and
 * the submission id carried in a Context. A sink's interest in audits is found by a cast at the
 * time of each call.
 */
#include "event/sink.h"

namespace kestrune::event {
namespace {

// Implements the audit interface whatever it wraps, so the cast in the free function succeeds on
// it and the inner sink has to be asked again here.
class SyncSink final : public Sink, public ReadinessAuditSink {
 public:
  explicit SyncSink(SinkPtr inner) : inner_(std::move(inner)) {}

  void Emit(const Event& e) override {
    // The mutex is not recursive, so an inner sink that called back in on the same thread would
    // lock it twice.
    std::lock_guard lock(mu_);
    inner_->Emit(e);
  }

  void RecordReadinessAudit(const ReadinessAudit& audit) override {
    std::lock_guard lock(mu_);
    if (auto* rs = dynamic_cast<ReadinessAuditSink*>(inner_.get())) rs->RecordReadinessAudit(audit);
  }

 private:
  std::mutex mu_;
  SinkPtr inner_;
};

const ContextKey<std::string> kSubmissionIDKey{"event submission id"};

}  // namespace

SinkPtr Discard() {
  // Allocated once and not deleted, so it stays usable while other static objects are destroyed at
  // exit.
  static const SinkPtr* discard = new SinkPtr(std::make_shared<FuncSink>(nullptr));
  return *discard;
}

SinkPtr Sync(SinkPtr inner) {
  if (inner == nullptr) return Discard();
  return std::make_shared<SyncSink>(std::move(inner));
}

void RecordReadinessAudit(Sink* sink, const ReadinessAudit& audit) {
  if (auto* rs = dynamic_cast<ReadinessAuditSink*>(sink)) rs->RecordReadinessAudit(audit);
}

void RecordReadinessAudit(const SinkPtr& sink, const ReadinessAudit& audit) {
  RecordReadinessAudit(sink.get(), audit);
}

Context WithSubmissionID(const Context& ctx, std::string id) {
  if (id.empty()) return ctx;
  return WithValue(ctx, kSubmissionIDKey, std::move(id));
}

std::string SubmissionIDFromContext(const Context& ctx) {
  const std::string* id = ctx.Value(kSubmissionIDKey);
  return id != nullptr ? *id : std::string();
}

}  // namespace kestrune::event
