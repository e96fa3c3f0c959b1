/*
 * Encodes job views as JSON from one field table and keeps a job's latest output in memory. Append
 * lets the buffer overshoot its bound and Bytes trims the excess on reading, so the two must agree
 * on it.
 */
#include "jobs/job.h"

#include "base/format.h"
#include "base/json_shape.h"
#include "base/json_table.h"

namespace kestrune::jobs {

namespace {

constexpr auto kViewFields = json::Fields(
    json::Field{"id", &View::id}, json::Field{"kind", &View::kind}, json::Field{"label", &View::label},
    json::Field{"status", &View::status}, json::Field{"startedAt", &View::started_at},
    json::Field{"finishedAt", &View::finished_at, json::Omit::kZero},
    json::Field{"hasOutput", &View::has_output}, json::Field{"settled", &View::settled});

}  // namespace

KESTRUNE_WIRE_RECORD(View, kViewFields, "JobView");

void to_json(Json& j, const View& v) {
  json::Encode(j, v, kViewFields);
}

void TailBuffer::Append(std::string_view data) {
  end_ += static_cast<int64_t>(data.size());
  if (bound_ == 0) return;
  if (data.size() >= bound_) {
    buf_.assign(data.substr(data.size() - bound_));
    return;
  }
  // With a bound of 4, 7 bytes held and 2 arriving, 9 exceeds 8, so the oldest 5 go and 4 remain
  // after the append.
  if (buf_.size() + data.size() > 2 * bound_) buf_.erase(0, buf_.size() + data.size() - bound_);
  buf_.append(data);
}

// The view is valid only until the next Append or Clear.
std::string_view TailBuffer::Bytes() const {
  std::string_view all = buf_;
  if (all.size() > bound_) all.remove_prefix(all.size() - bound_);
  return all;
}

Status Job::CurrentStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::string Job::Name() const {
  if (label_.empty()) return id_;
  return Sprintf("%s (%s)", id_, label_);
}

}  // namespace kestrune::jobs
