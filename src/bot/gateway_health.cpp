// The health record of each connection: what the status reports show of it.
#include "bot/gateway.h"

#include <algorithm>

#include "bot/refusal.h"

namespace kestrune::bot {

AdapterHealthSnapshot& BotGateway::HealthLocked(const Binding& b) {
  AdapterHealthSnapshot& h = adapter_health_[b.health_key];
  h.id = b.health_key;
  h.platform = b.binding.platform;
  h.domain = b.binding.domain;
  if (!b.name.empty()) h.name = b.name;
  if (h.status.empty()) h.status = "configured";
  return h;
}

void BotGateway::MarkConfigured(const Binding& b) {
  std::lock_guard lock(mu_);
  HealthLocked(b).status = "configured";
}

void BotGateway::MarkDisabled(const Binding& b) {
  std::lock_guard lock(mu_);
  auto& h = HealthLocked(b);
  h.status = "disabled";
  h.closed = true;
}

void BotGateway::MarkStarted(const Binding& b) {
  const Time now = clock_->Now();
  std::lock_guard lock(mu_);
  auto& h = HealthLocked(b);
  h.status = "running";
  h.started_at = now;
  h.last_error.clear();
  h.last_err = {};
  h.closed = false;
}

void BotGateway::MarkStartFailed(const Binding& b, const Error& err) {
  const Time now = clock_->Now();
  std::lock_guard lock(mu_);
  auto& h = HealthLocked(b);
  h.status = "error";
  h.closed = true;
  h.last_error_at = now;
  h.last_error = err.Text();
  h.last_err = err;
}

void BotGateway::MarkMessage(const Binding& b) {
  const Time now = clock_->Now();
  std::lock_guard lock(mu_);
  auto& h = HealthLocked(b);
  h.status = "running";
  h.last_message_at = now;
  ++h.messages;
  h.closed = false;
}

void BotGateway::MarkSend(const Binding& b, const Error& err) {
  const Time now = clock_->Now();
  std::lock_guard lock(mu_);
  auto& h = HealthLocked(b);
  if (err) {
    ++h.send_errors;
    h.last_error_at = now;
    h.last_error = err.Text();
    h.last_err = err;
    if (h.status == "running") h.status = "degraded";
  } else {
    ++h.sends;
    h.last_send_at = now;
    if (h.status == "degraded") h.status = "running";
  }
}

void BotGateway::MarkClosed(const Binding& b) {
  std::lock_guard lock(mu_);
  auto& h = HealthLocked(b);
  if (h.status == "running") h.status = "closed";
  h.closed = true;
}

std::vector<AdapterHealthSnapshot> BotGateway::AdapterHealth() const {
  std::vector<std::pair<std::string, std::shared_ptr<Adapter>>> adapters;
  {
    std::lock_guard lock(mu_);
    for (const auto& b : adapters_) adapters.emplace_back(b.health_key, b.binding.adapter);
  }
  // An adapter the platform has refused for good says so itself; its health would
  // otherwise still read "running".
  std::map<std::string, std::string> faults;
  // A connection that failed and is being retried is no more running than one
  // refused for good: it says the failure it is retrying after until it is up again.
  std::map<std::string, AdapterTrouble> troubles;
  for (const auto& [key, adapter] : adapters) {
    if (!adapter) continue;
    if (std::string fault = adapter->Fault(); !fault.empty()) {
      faults[key] = std::move(fault);
    } else if (AdapterTrouble trouble = adapter->Trouble(); trouble.err) {
      troubles[key] = std::move(trouble);
    }
  }
  std::lock_guard lock(mu_);
  std::vector<AdapterHealthSnapshot> out;
  out.reserve(adapter_health_.size());
  for (const auto& [key, h] : adapter_health_) {
    out.push_back(h);
    if (h.closed) continue;
    if (auto it = faults.find(key); it != faults.end()) {
      out.back().status = "error";
      out.back().last_error = it->second;
      // The platform closed the connection, or let the login lapse, for good: a
      // refusal, which the page tells by its kind; the text is said already.
      out.back().last_err = PlatformRefused(Error::New(it->second), 0, 0);
    } else if (auto t = troubles.find(key); t != troubles.end()) {
      out.back().status = "error";
      out.back().last_error = t->second.err.Text();
      out.back().last_err = t->second.err;
      out.back().last_error_at = t->second.at;
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

}  // namespace kestrune::bot
