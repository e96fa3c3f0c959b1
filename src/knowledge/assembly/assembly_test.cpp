// The knowledge service as the program opens it: its hooks hold the vault's
// classifier, so a capture of plain text commits and a capture holding secrets moves
// them into the attached vault and stores placeholders in their place.
#include "knowledge/assembly/assembly.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fileutil/test_util.h"
#include "knowledge/capture/capture_test_world.h"
#include "knowledge/capture/pipeline.h"
#include "knowledge/protected_testing.h"

namespace kestrune::knowledge::assembly {
namespace {

const std::string kCloudKey = "AKIAIOSFODNN7EXAMPLE";
const std::string kPassword = "Tr0ub4dor&3xyz";
const std::string kKeyBlock =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n"
    "-----END OPENSSH PRIVATE KEY-----";

bool anyFileHolds(const std::string& dir, std::string_view needle) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    if (fileutil::testing::ReadFileOrDie(entry.path().string()).find(needle) != std::string::npos)
      return true;
  }
  return false;
}

TEST(KnowledgeAssembly, CapturesThroughTheOpenedServiceVaultTheirSecrets) {
  fileutil::testing::TempDir dir;
  auto service = OpenService(dir.path());
  ASSERT_TRUE(service.has_value()) << service.error().Text();
  ASSERT_TRUE((*service)->hooks().classify_sensitive_text);

  auto plain = capture::Capture(Context::Background(), **service,
                                capture::testing::FileRequest("Deploy on Fridays only after the freeze."));
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_TRUE(plain->protected_item_ids.empty());

  const std::string content =
      "aws id " + kCloudKey + "\npassword = " + kPassword + "\n" + kKeyBlock + "\nend of notes";
  auto no_vault = capture::Capture(Context::Background(), **service, capture::testing::FileRequest(content));
  ASSERT_FALSE(no_vault.has_value());
  EXPECT_TRUE(no_vault.error().Is(kErrProtectedVaultUnavailable));

  auto vault = std::make_shared<knowledge::testing::MemoryProtectedVault>();
  (*service)->AttachProtectedVault(vault);
  auto got = capture::CaptureWithProtectedAccess(Context::Background(), **service,
                                                 knowledge::testing::TrustedSaveAccess(),
                                                 capture::testing::FileRequest(content, "Ops notes"));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->protected_item_ids.size(), 3u);
  std::vector<std::pair<std::string, std::string>> saved;
  for (const auto& item : vault->Items()) saved.emplace_back(item.category, item.secret);
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(saved, (std::vector<std::pair<std::string, std::string>>{
                       {"api_key", kCloudKey}, {"password", kPassword}, {"private_key", kKeyBlock}}));
  EXPECT_FALSE(anyFileHolds(dir.path(), kCloudKey));
  EXPECT_FALSE(anyFileHolds(dir.path(), kPassword));
  EXPECT_FALSE(anyFileHolds(dir.path(), "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ"));
  EXPECT_TRUE(anyFileHolds(dir.path(), "end of notes"));
}

}  // namespace
}  // namespace kestrune::knowledge::assembly
