#include "jobs/job.h"

#include "base/format.h"

namespace kestrune::jobs {

void to_json(Json& j, const View& v) {
  j = Json::object();
  j["id"] = v.id;
  j["kind"] = v.kind;
  j["label"] = v.label;
  j["status"] = v.status;
  j["startedAt"] = v.started_at;
  if (v.finished_at != 0) j["finishedAt"] = v.finished_at;
  j["hasOutput"] = v.has_output;
  j["settled"] = v.settled;
}

void TailBuffer::Append(std::string_view data) {
  end_ += static_cast<int64_t>(data.size());
  if (bound_ == 0) return;
  if (data.size() >= bound_) {
    buf_.assign(data.substr(data.size() - bound_));
    return;
  }
  if (buf_.size() + data.size() > 2 * bound_) buf_.erase(0, buf_.size() + data.size() - bound_);
  buf_.append(data);
}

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
