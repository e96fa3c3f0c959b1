// A knowledge base for the capture pipeline's tests: a real store under a temporary
// state directory, the service with capture's hooks and a classifier double, and the
// in-memory vault. The classifier double reports every occurrence of the tokens it
// was given, with their confidence and category, in the classifier's own order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fileutil/test_util.h"
#include "knowledge/capture/hooks.h"
#include "knowledge/capture/pipeline.h"
#include "knowledge/protected_testing.h"
#include "knowledge/service.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::capture::testing {

// Tokens the default classifier double takes for secrets.
inline const std::string kWorldSecret = "sk-live-4f9Qz7Lm2Xw8Rt6Yp3Vb";
inline const std::string kWorldOtherSecret = "sk-live-9a8b7c6d5e4f3g2h1i0j";
inline const std::string kWorldWeakToken = "maybe-key-Q1w2E3r4";  // found at 0.89

struct ClassifierToken {
  std::string token;
  double confidence = 0.95;
  std::string category = "api_key";
};

// Every occurrence of every token, sorted by start with the longer first, later
// overlapping hits dropped; nothing for an empty or over-long text, like the vault's.
inline SensitiveTextClassifier TokenClassifier(std::vector<ClassifierToken> tokens) {
  return [tokens = std::move(tokens)](std::string_view text) {
    std::vector<SensitiveSpan> found;
    if (text.empty() || text.size() > kMaxClassifiedTextBytes) return found;
    for (const ClassifierToken& t : tokens) {
      for (size_t at = text.find(t.token); at != std::string_view::npos; at = text.find(t.token, at + 1)) {
        found.push_back({t.category, static_cast<int64_t>(at), static_cast<int64_t>(at + t.token.size()),
                         t.confidence, "test token"});
      }
    }
    std::stable_sort(found.begin(), found.end(), [](const SensitiveSpan& a, const SensitiveSpan& b) {
      return a.start != b.start ? a.start < b.start : a.end > b.end;
    });
    std::vector<SensitiveSpan> out;
    for (SensitiveSpan& s : found) {
      if (!out.empty() && s.start < out.back().end) continue;
      out.push_back(std::move(s));
    }
    return out;
  };
}

inline SensitiveTextClassifier WorldClassifier() {
  return TokenClassifier({{kWorldSecret}, {kWorldOtherSecret}, {kWorldWeakToken, 0.89}});
}

// The hooks the program gives a service, with the classifier double.
inline ServiceHooks CaptureWorldHooks(SensitiveTextClassifier classify = WorldClassifier()) {
  ServiceHooks hooks;
  hooks.classify_sensitive_text = std::move(classify);
  FillServiceHooks(hooks);
  return hooks;
}

class CaptureWorld {
 public:
  explicit CaptureWorld(ServiceHooks hooks = CaptureWorldHooks()) { Reopen(std::move(hooks)); }

  void Reopen(ServiceHooks hooks = CaptureWorldHooks()) {
    service_.reset();
    auto store = OpenForStateDir(dir_.path());
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    auto service = NewService(std::move(*store), std::move(hooks));
    ASSERT_TRUE(service.has_value()) << service.error().Text();
    service_ = std::move(*service);
  }
  Service& service() { return *service_; }
  Store& store() { return service_->store(); }
  const std::string& state_dir() const { return dir_.path(); }
  std::string root() const { return RootForStateDir(dir_.path()); }

  std::shared_ptr<knowledge::testing::MemoryProtectedVault> AttachVault() {
    auto vault = std::make_shared<knowledge::testing::MemoryProtectedVault>();
    service_->AttachProtectedVault(vault);
    return vault;
  }

  Result<CaptureResult> Capture(CaptureRequest request) {
    return capture::Capture(Context::Background(), *service_, std::move(request));
  }
  Result<CaptureResult> CaptureProtected(
      CaptureRequest request, ProtectedAccessContext access = knowledge::testing::TrustedSaveAccess()) {
    return CaptureWithProtectedAccess(Context::Background(), *service_, access, std::move(request));
  }

  // Whether any file under the state directory holds needle.
  bool AnyFileHolds(std::string_view needle) const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (!entry.is_regular_file()) continue;
      if (fileutil::testing::ReadFileOrDie(entry.path().string()).find(needle) != std::string::npos)
        return true;
    }
    return false;
  }

  template <class T>
  T Get(std::string_view type, std::string_view id) {
    T out;
    auto got = store().Get(type, id, &out);
    EXPECT_TRUE(got.has_value()) << type << "/" << id << ": " << (got ? "" : got.error().Text());
    return out;
  }

  // The manifest of the store's latest commit.
  detail::commitManifest LastManifest() {
    auto m = store().readManifest(store().Status().sequence);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
    return m ? m->manifest : detail::commitManifest{};
  }

 private:
  fileutil::testing::TempDir dir_;
  std::unique_ptr<Service> service_;
};

// A bare file capture of content.
inline CaptureRequest FileRequest(std::string content, std::string title = "Notes") {
  CaptureRequest r;
  r.source_type = "file";
  r.title = std::move(title);
  r.content = std::move(content);
  return r;
}

}  // namespace kestrune::knowledge::capture::testing
