// Registration of outside folders while searches, listings and resolutions read the
// registry (run under ThreadSanitizer by the tsan build as well).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "control/ref_sources.h"
#include "control/refs_test_util.h"
#include "control/refs_types.h"
#include "event/event.h"
#include "fileutil/test_util.h"
#include "tool/builtin/path_resolver.h"

namespace kestrune::control {
namespace {

// One thread registers 16 folders while three others search, resolve and list. Meanwhile a search
// may find any number of matches up to 16; the exact count is checked after every thread has been
// joined.
TEST(ExternalFolderRace, RegistrationWhileSearching) {
  fileutil::testing::TempDir top;
  constexpr int kFolders = 16;
  for (int i = 0; i < kFolders; ++i) {
    std::string dir = top.Join("folder" + std::to_string(i));
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    fileutil::testing::WriteFileOrDie(dir + "/match.txt", "m");
  }
  auto ctl = testing::RefController(top.path());
  auto tools = std::make_shared<tool::builtin::PathResolver>();
  ctl->Refs().SetToolRefs(tools);
  std::atomic<bool> done{false};
  std::vector<std::string> tokens(kFolders);
  std::thread writer([&] {
    for (int i = 0; i < kFolders; ++i) {
      auto reg = ctl->RegisterExternalFolderRef(top.Join("folder" + std::to_string(i)));
      // Written by this thread alone and read after the join, so the vector needs no lock. A
      // failed registration leaves an empty token, which the final loop reports.
      if (reg) tokens[i] = reg->token;
    }
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> rounds{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // The second condition guarantees at least three rounds in total, even if the writer
      // finishes before a reader starts.
      while (!done.load() || rounds.load() < 3) {
        auto found = ctl->ExternalFolders()->SearchExternalFolderRefs("match", 100);
        EXPECT_LE(found.size(), static_cast<size_t>(kFolders));
        // The results of this call and the next are ignored; they are here to read the registry
        // during registration.
        ctl->ResolveRefs(Context::Background(), "@__kestrune_external_folder/x/y @match");
        ctl->ExternalFolders()->ListExternalFolderRefDir("__kestrune_external_folder/000000000000/folder0");
        ++rounds;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(ctl->ExternalFolders()->SearchExternalFolderRefs("match", 100).size(), static_cast<size_t>(kFolders));
  for (const auto& token : tokens) {
    ASSERT_FALSE(token.empty());
    // Each token must also work through the tool resolver attached before the threads started.
    EXPECT_TRUE(tools->Resolve(token + "/match.txt").has_value()) << token;
  }
}

}  // namespace
}  // namespace kestrune::control
