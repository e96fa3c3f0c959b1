// Two processes capturing into one store at once, as two windows importing folders
// do: every capture lands (or replays the other's capture of the same material),
// whatever order their commits take, and the store then holds all of them.
#include <gtest/gtest.h>

#include <set>

#include "base/format.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"
#include "knowledge/capture/capture_test_world.h"
#include "knowledge/capture/pipeline.h"

namespace kestrune::knowledge::capture {
namespace {

std::unique_ptr<Service> CaptureRaceOpenService(const std::string& state_dir) {
  auto store = OpenForStateDir(state_dir);
  if (!store) return nullptr;
  auto service = NewService(std::move(*store), testing::CaptureWorldHooks());
  return service ? std::move(*service) : nullptr;
}

struct CaptureRaceFile {
  std::string location;
  std::string content;
};

// Each process's own files, then files both import (the same paths and texts).
std::vector<CaptureRaceFile> CaptureRaceFiles(int child, int own, int shared) {
  std::vector<CaptureRaceFile> out;
  for (int i = 0; i < own; ++i) {
    out.push_back({Sprintf("/import/%d/file-%d.md", child, i),
                   Sprintf("Note %d of importer %d. It records step %d of the plan.", i, child, i * 7 + child)});
  }
  for (int i = 0; i < shared; ++i) {
    out.push_back({Sprintf("/import/shared/file-%d.md", i),
                   Sprintf("Shared note %d. Both importers read it on day %d.", i, i + 3)});
  }
  return out;
}

// Two processes saving files into one store both land, in either order; compiles land
// or are told to try again, never half.
TEST(CaptureRace, TwoProcessesCapturingIntoOneStoreBothLand) {
  fileutil::testing::TempDir tmp;
  const std::string state = tmp.path();
  {
    auto service = CaptureRaceOpenService(state);
    ASSERT_TRUE(service);
    ASSERT_TRUE(Capture(Context::Background(), *service, testing::FileRequest("Material saved before.")));
  }
  constexpr int kChildren = 2;
  constexpr int kOwn = 10;
  constexpr int kShared = 4;
  for (const bool compile : {false, true}) {
    SCOPED_TRACE(compile ? "with the literal compile" : "saved as sources");
    const std::string round = compile ? "compiled" : "saved";
    auto outcomes = fileutil::testing::RunChildren(
        kChildren,
        [&](int index, int out) -> int {
          auto service = CaptureRaceOpenService(state);
          if (!service) return 2;
          for (const CaptureRaceFile& f : CaptureRaceFiles(index, kOwn, kShared)) {
            CaptureRequest r = testing::FileRequest(f.content, "Note");
            r.location = round + f.location;
            r.compile_literal = compile;
            auto got = Capture(Context::Background(), *service, std::move(r));
            fileutil::testing::Report(out, got ? "ok " + got->source_id : "error " + got.error().Text());
          }
          return 0;
        },
        std::chrono::seconds(600));
    ASSERT_EQ(outcomes.size(), static_cast<size_t>(kChildren));
    std::set<std::string> landed;
    for (const auto& o : outcomes) {
      ASSERT_TRUE(o.exited_zero()) << o.status;
      ASSERT_EQ(o.lines.size(), static_cast<size_t>(kOwn + kShared));
      for (const std::string& line : o.lines) {
        // A compile builds on exactly the state it read (another writer may change the
        // page it writes): after its retries it may be asked to try again, never lose.
        if (compile && line == "error knowledge commit observation is stale") continue;
        EXPECT_TRUE(line.starts_with("ok ")) << line;
        if (line.starts_with("ok ")) landed.insert(line.substr(3));
      }
    }
    if (!compile) EXPECT_EQ(landed.size(), static_cast<size_t>(kChildren * kOwn + kShared));
    else EXPECT_FALSE(landed.empty());

    auto service = CaptureRaceOpenService(state);
    ASSERT_TRUE(service);
    EXPECT_FALSE(service->store().Status().read_only) << service->store().Status().issue;
    for (const std::string& id : landed) {
      Source s;
      auto got = service->store().Get("source", id, &s);
      ASSERT_TRUE(got.has_value()) << id;
      if (compile) {
        EXPECT_EQ(s.processing_status, "compiled") << id;
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::knowledge::capture
