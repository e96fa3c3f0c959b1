#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

// now + d, held at the ends of the clock's range: "wait for ever" is often written
// as the largest duration, and the plain sum would overflow.
Context::TimePoint After(Context::Duration d) {
  const Context::TimePoint now = Context::Clock::now();
  if (d > Context::Duration::zero() && now > Context::TimePoint::max() - d) return Context::TimePoint::max();
  if (d < Context::Duration::zero() && now < Context::TimePoint::min() - d) return Context::TimePoint::min();
  return now + d;
}

}  // namespace

namespace detail {

class CancelState;

std::atomic<size_t> g_live_states{0};

// One thread for every deadline in the process: a map ordered by due time, woken
// when an earlier deadline arrives. Entries hold the state weakly, so a discarded
// context is not kept alive by its timer, and states remove their entry when they
// end or go away so thousands of long timeouts cost only their map nodes.
class TimerService {
 public:
  using Key = std::pair<Context::TimePoint, uint64_t>;

  ~TimerService() { Shutdown(); }

  std::optional<Key> Add(Context::TimePoint due, std::weak_ptr<CancelState> state) {
    std::lock_guard lock(mu_);
    if (stopped_) return std::nullopt;
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    Key key{due, next_id_++};
    auto it = timers_.emplace(key, std::move(state)).first;
    if (it == timers_.begin()) cv_.notify_one();
    return key;
  }

  void Remove(const Key& key) {
    std::weak_ptr<CancelState> dropped;  // released outside the lock
    std::lock_guard lock(mu_);
    auto it = timers_.find(key);
    if (it == timers_.end()) return;
    dropped = std::move(it->second);
    timers_.erase(it);
  }

  size_t Pending() {
    std::lock_guard lock(mu_);
    return timers_.size();
  }

  void Shutdown() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<CancelState>> timers_;
  uint64_t next_id_ = 1;
  bool stopped_ = false;
  std::thread thread_;
};

// The process-wide timer service. States keep a reference, so one destroyed during
// exit after the holder still finds a (stopped) service; the holder's destructor
// joins the thread.
std::shared_ptr<TimerService> Timers() {
  struct Holder {
    std::shared_ptr<TimerService> service = std::make_shared<TimerService>();
    ~Holder() { service->Shutdown(); }
  };
  static Holder holder;
  return holder.service;
}

class CancelState {
 public:
  using Callback = std::function<void(const Error&)>;

  explicit CancelState(std::optional<Context::TimePoint> deadline) : deadline_(deadline) {
    g_live_states.fetch_add(1, std::memory_order_relaxed);
  }

  ~CancelState() {
    g_live_states.fetch_sub(1, std::memory_order_relaxed);
    // parent_ unregisters itself as a member; the timer entry goes explicitly.
    if (timer_key_ && timers_) timers_->Remove(*timer_key_);
  }

  bool Done() const { return done_.load(std::memory_order_acquire); }

  // err_ is written once, before done_ is released, and never again.
  Error Err() const { return Done() ? err_ : Error(); }

  const std::optional<Context::TimePoint>& deadline() const { return deadline_; }

  void SetParent(DoneRegistration reg) {
    std::unique_lock lock(mu_);
    if (done_.load(std::memory_order_relaxed)) {
      lock.unlock();
      return;  // reg unregisters as it goes
    }
    parent_ = std::move(reg);
  }

  void StartTimer(Context::TimePoint due, std::weak_ptr<CancelState> self) {
    auto timers = Timers();
    auto key = timers->Add(due, std::move(self));
    std::unique_lock lock(mu_);
    timers_ = std::move(timers);
    if (done_.load(std::memory_order_relaxed)) {
      lock.unlock();
      if (key) timers_->Remove(*key);
      return;
    }
    timer_key_ = key;
  }

  void Cancel(const Error& err) {
    std::unique_lock lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    err_ = err;
    done_.store(true, std::memory_order_release);
    done_cv_.notify_all();
    DoneRegistration parent = std::move(parent_);
    std::optional<TimerService::Key> timer_key = std::exchange(timer_key_, std::nullopt);
    std::shared_ptr<TimerService> timers = timers_;
    running_thread_ = std::this_thread::get_id();
    while (!callbacks_.empty()) {
      auto it = callbacks_.begin();
      running_id_ = it->first;
      Callback callback = std::move(it->second);
      callbacks_.erase(it);
      lock.unlock();
      callback(err_);
      callback = nullptr;  // may release the last handle of a child, which unregisters here
      lock.lock();
      running_id_ = 0;
      callback_cv_.notify_all();
    }
    running_thread_ = std::thread::id();
    lock.unlock();
    parent.Stop();
    if (timer_key && timers) timers->Remove(*timer_key);
  }

  // Registers callback, or runs it now when already ended (returning 0).
  uint64_t Register(Callback callback) {
    std::unique_lock lock(mu_);
    if (done_.load(std::memory_order_relaxed)) {
      lock.unlock();
      callback(err_);
      return 0;
    }
    uint64_t id = next_id_++;
    callbacks_.emplace(id, std::move(callback));
    return id;
  }

  bool Unregister(uint64_t id) {
    Callback dropped;  // destroyed outside the lock
    std::unique_lock lock(mu_);
    auto it = callbacks_.find(id);
    if (it != callbacks_.end()) {
      dropped = std::move(it->second);
      callbacks_.erase(it);
      lock.unlock();
      return true;
    }
    if (running_id_ == id && running_thread_ != std::this_thread::get_id()) {
      callback_cv_.wait(lock, [&] { return running_id_ != id; });
    }
    return false;
  }

  bool WaitUntil(Context::TimePoint t) {
    std::unique_lock lock(mu_);
    return done_cv_.wait_until(lock, t, [&] { return done_.load(std::memory_order_relaxed); });
  }

  void Wait() {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return done_.load(std::memory_order_relaxed); });
  }

 private:
  const std::optional<Context::TimePoint> deadline_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  std::condition_variable callback_cv_;
  std::atomic<bool> done_{false};
  Error err_;
  std::map<uint64_t, Callback> callbacks_;
  uint64_t next_id_ = 1;
  uint64_t running_id_ = 0;
  std::thread::id running_thread_;
  DoneRegistration parent_;
  std::shared_ptr<TimerService> timers_;
  std::optional<TimerService::Key> timer_key_;
};

void TimerService::Run() {
  std::unique_lock lock(mu_);
  std::vector<std::weak_ptr<CancelState>> due;
  while (!stopped_) {
    if (timers_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto now = Context::Clock::now();
    // A copy: wait_until rereads its argument, and the entry may go meanwhile.
    const Context::TimePoint next = timers_.begin()->first.first;
    if (next > now) {
      cv_.wait_until(lock, next);
      continue;
    }
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
      due.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
    lock.unlock();
    for (auto& weak : due) {
      if (auto state = weak.lock()) state->Cancel(kErrDeadlineExceeded);
    }
    due.clear();
    lock.lock();
  }
}

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  // The nearest state that can end: this node's own, or an ancestor's; null when
  // nothing above can end.
  std::shared_ptr<CancelState> state;
};

}  // namespace detail

struct ContextAccess {
  static Context Make(std::shared_ptr<const detail::ContextNode> node) { return Context(std::move(node)); }
  static const std::shared_ptr<const detail::ContextNode>& Node(const Context& ctx) { return ctx.node_; }
  static DoneRegistration Registration(std::shared_ptr<detail::CancelState> state, uint64_t id) {
    return DoneRegistration(std::move(state), id);
  }
};

DoneRegistration::DoneRegistration(DoneRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool DoneRegistration::Stop() {
  if (!state_) return false;
  auto state = std::move(state_);
  state_ = nullptr;
  return state->Unregister(std::exchange(id_, 0));
}

detail::CancelState* Context::state() const {
  return node_ ? node_->state.get() : nullptr;
}

bool Context::Done() const {
  auto* s = state();
  return s && s->Done();
}

Error Context::Err() const {
  auto* s = state();
  return s ? s->Err() : Error();
}

void Context::Wait() const {
  if (auto* s = state()) return s->Wait();
  static std::mutex never_mu;
  static std::condition_variable never_cv;
  std::unique_lock lock(never_mu);
  for (;;) never_cv.wait(lock);
}

bool Context::WaitFor(Duration d) const {
  return WaitUntil(After(d));
}

bool Context::WaitUntil(TimePoint t) const {
  if (auto* s = state()) return s->WaitUntil(t);
  std::this_thread::sleep_until(t);
  return false;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  auto* s = state();
  return s ? s->deadline() : std::nullopt;
}

DoneRegistration Context::OnDone(std::function<void()> callback) const {
  if (!node_ || !node_->state) return {};
  uint64_t id = node_->state->Register([cb = std::move(callback)](const Error&) { cb(); });
  if (id == 0) return {};
  return DoneRegistration(node_->state, id);
}

const void* Context::FindValue(const void* key) const {
  for (const detail::ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

namespace {

CancelableContext NewChild(const Context& parent, std::optional<Context::TimePoint> own_deadline) {
  const auto& parent_node = ContextAccess::Node(parent);
  std::shared_ptr<detail::CancelState> parent_state = parent_node ? parent_node->state : nullptr;
  std::optional<Context::TimePoint> deadline = parent_state ? parent_state->deadline() : std::nullopt;
  bool own_timer = own_deadline && (!deadline || *own_deadline < *deadline);
  if (own_timer) deadline = own_deadline;

  auto state = std::make_shared<detail::CancelState>(deadline);
  auto node =
      std::make_shared<detail::ContextNode>(detail::ContextNode{parent_node, nullptr, nullptr, state});
  if (parent_state) {
    // The parent holds its children weakly: a child nobody holds any more goes away
    // and unregisters, rather than living as long as the parent.
    uint64_t id =
        parent_state->Register([weak = std::weak_ptr<detail::CancelState>(state)](const Error& err) {
          if (auto child = weak.lock()) child->Cancel(err);
        });
    if (id != 0) state->SetParent(ContextAccess::Registration(parent_state, id));
  }
  if (own_timer && !state->Done()) {
    if (*own_deadline <= Context::Clock::now()) {
      state->Cancel(kErrDeadlineExceeded);
    } else {
      state->StartTimer(*own_deadline, state);
    }
  }
  return CancelableContext{ContextAccess::Make(std::move(node)), [state] { state->Cancel(kErrCanceled); }};
}

}  // namespace

CancelableContext WithCancel(const Context& parent) {
  return NewChild(parent, std::nullopt);
}

CancelableContext WithDeadline(const Context& parent, Context::TimePoint deadline) {
  return NewChild(parent, deadline);
}

CancelableContext WithTimeout(const Context& parent, Context::Duration timeout) {
  return NewChild(parent, After(timeout));
}

namespace detail {

Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  const auto& parent_node = ContextAccess::Node(parent);
  auto state = parent_node ? parent_node->state : nullptr;
  return ContextAccess::Make(
      std::make_shared<const ContextNode>(ContextNode{parent_node, key, std::move(value), std::move(state)}));
}

ContextStats GetContextStats() {
  return ContextStats{g_live_states.load(std::memory_order_relaxed), Timers()->Pending()};
}

}  // namespace detail
}  // namespace kestrune
