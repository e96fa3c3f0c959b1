/*
 * Builds error values and searches them. An error is a shared pointer to a fixed record, null for
 * success, so copies are cheap and keep their identity. Is and FindDetail walk the tree of causes
 * depth first and stop at the first hit.
 */
#include "base/error.h"

#include <exception>

namespace kestrune {

namespace {
// Text returns a reference, so success needs a string that outlives the call.
const std::string kEmpty;
}

Error Error::New(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  return Error(std::move(rep));
}

Error Error::Wrap(std::string text, std::vector<Error> causes) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  for (auto& c : causes) {
    if (c) rep->causes.push_back(std::move(c));
  }
  return Error(std::move(rep));
}

const std::string& Error::Text() const { return rep_ ? rep_->text : kEmpty; }

std::span<const Error> Error::Causes() const {
  if (!rep_) return {};
  return rep_->causes;
}

Error Error::Unwrap() const {
  if (!rep_ || rep_->causes.size() != 1) return {};
  return rep_->causes.front();
}

bool Error::Is(const Error& target) const {
  // Success matches only success: two null pointers compare equal, one null does not.
  if (!rep_ || !target.rep_) return rep_ == target.rep_;
  if (rep_ == target.rep_) return true;
  for (const auto& c : rep_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

const void* Error::FindDetail(const std::type_info& type) const {
  if (!rep_) return nullptr;
  if (rep_->detail_type && *rep_->detail_type == type) return rep_->detail.get();
  for (const auto& c : rep_->causes) {
    if (const void* d = c.FindDetail(type)) return d;
  }
  return nullptr;
}

Error Join(std::span<const Error> errs) {
  std::vector<Error> kept;
  std::string text;
  for (const auto& e : errs) {
    if (!e) continue;
    // Tests kept rather than text, so an earlier error with empty text still gets its line.
    if (!kept.empty()) text += '\n';
    text += e.Text();
    kept.push_back(e);
  }
  if (kept.empty()) return {};
  return Error::Wrap(std::move(text), std::move(kept));
}

Error ErrorFromCurrentException() {
  try {
    // Rethrows the exception being handled; with none, this terminates the program.
    throw;
  } catch (const std::exception& e) {
    return Error::New(e.what());
  } catch (...) {
    return Error::New("unknown exception");
  }
}

}  // namespace kestrune
