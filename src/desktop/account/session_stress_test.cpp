// Sign-ins, starts, persistence retries and reads at once while the refresh task
// renews the token as fast as it can. The refresh token is kept by a store in memory
// here, so that the run under ThreadSanitizer sees only this program's code.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "config/api_key.h"
#include "desktop/account/control_plane_test.h"
#include "desktop/account/session.h"

// The control-plane service's HTTP library is not built for ThreadSanitizer, which
// then misreads the hand-offs between its own worker threads as races; what is
// checked here is the account session.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }

namespace kestrune::desktop::account {
namespace {

class MemoryStore final : public AccountSecretStore {
 public:
  Result<std::string> Get(const Context&) override {
    std::lock_guard lock(mu_);
    if (token_.empty()) return Fail(kErrSessionNotFound);
    return token_;
  }
  Error Set(const Context&, std::string_view token) override {
    std::lock_guard lock(mu_);
    token_ = token;
    return {};
  }
  Error Delete(const Context&) override {
    std::lock_guard lock(mu_);
    token_.clear();
    return {};
  }

 private:
  std::mutex mu_;
  std::string token_;
};

TEST(AccountSessionStress, SignInsAndRefreshesAtOnce) {
  char tmpl[] = "/tmp/kestrune-account-stress-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  FakeClock clock;
  FastWaits waits(&clock);
  // Tokens that have ended by the time they arrive: the task refreshes without pause.
  ControlPlane service(clock.Now());
  auto store = std::make_shared<MemoryStore>();
  std::atomic<int> starts{0};
  AccountSessionOptions o;
  o.make_client = [&] { return TestClient(service.URL(), store, &clock); };
  o.start_runtime = [&] { ++starts; };
  o.user_config_path = [&] { return dir + "/config.toml"; };
  o.clock = &clock;
  o.wait = [&](const Context& ctx, std::chrono::nanoseconds d) { return waits.Wait(ctx, d); };
  AccountSession session(std::move(o));

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        ViewResult r = t % 2 == 0 ? session.AccountLogin("13800000000", "pw") : session.AccountBootstrap();
        if (r.err) ++failures;
        (void)session.AccountRetryPersistence();
        (void)session.AccountClient().View();
        (void)config::ManagedAccountAccessToken();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(starts.load(), 1);
  EXPECT_FALSE(session.AccountLogout());
  EXPECT_EQ(config::ManagedAccountAccessToken(), "");
  EXPECT_FALSE(session.AccountClient().View().authenticated);
  session.Shutdown();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrune::desktop::account
