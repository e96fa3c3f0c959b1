// The focus graph's records as the page reads them: every list of a response is a
// list even when empty, optional keys are left out, and a request reads back whole.
#include "knowledge/search/graph_records.h"

#include <gtest/gtest.h>

namespace kestrune::knowledge::search {
namespace {

// The whole string is compared, so key order counts as much as content. The empty center_id has no
// key at all, while zero detail and false truncated are still written, and a timeline without
// times shrinks to its eventCount.
TEST(GraphRecords, AnEmptyResponseWritesEveryListAsAList) {
  GraphResponse r;
  r.mode = "relations";
  r.explanation = "当前展示 Wiki 主页面：0 个节点、0 条可追溯关系。缩放时可继续展开语义层级。";
  EXPECT_EQ(MustMarshal(Json(r)),
            R"({"nodes":[],"edges":[],"islands":[],"listOrder":[],"mode":"relations","detail":0,"truncated":false,)"
            R"("timeline":{"eventCount":0},"explanation":"当前展示 Wiki 主页面：0 个节点、0 条可追溯关系。缩放时可继续展开语义层级。"})");
  // An island keeps its empty label and zero numbers, so here a blank field still has its key.
  GraphIsland island;
  island.id = "island-1";
  EXPECT_EQ(MustMarshal(Json(island)),
            R"({"id":"island-1","label":"","nodeIds":[],"centerX":0,"centerY":0,"knowledge":0,"sources":0})");
}

TEST(GraphRecords, NodesAndEdgesLeaveOutWhatIsEmpty) {
  GraphNode n;
  n.id = "wiki-1";
  n.object_type = "wiki_page";
  n.type = "wiki";
  n.label = "Harbour";
  n.island = "global";
  n.x = 0.5;
  n.y = 0.25;
  n.size = 12.5;
  // 120 nanoseconds are the fraction .000000120, printed without its trailing zero.
  n.created_at = Time::Date(2026, 3, 1, 10, 0, 0, 120);
  EXPECT_EQ(MustMarshal(Json(n)),
            R"({"id":"wiki-1","objectType":"wiki_page","type":"wiki","label":"Harbour","island":"global",)"
            R"("x":0.5,"y":0.25,"size":12.5,"createdAt":"2026-03-01T10:00:00.00000012Z"})");
  // The unset evidence_ids has no key here, unlike the lists of a response.
  GraphEdge e;
  e.id = "edge-1";
  e.from_id = "a";
  e.to_id = "b";
  e.type = "supported_by";
  e.label = "来源支撑";
  e.confidence = 1;
  e.state = "confirmed";
  e.directed = true;
  EXPECT_EQ(MustMarshal(Json(e)),
            R"({"id":"edge-1","fromId":"a","toId":"b","type":"supported_by","label":"来源支撑","confidence":1,)"
            R"("state":"confirmed","directed":true})");
}

TEST(GraphRecords, ARequestReadsBackWhole) {
  EXPECT_EQ(MustMarshal(Json(GraphRequest{})), "{}");
  // The spaces around the centre id must survive the round trip: reading does not trim,
  // selectGraphObjects does.
  GraphRequest r{.center_id = " wiki-1 ",
                 .query = "harbour",
                 .project_id = "project-1",
                 .scope = "current_project",
                 .mode = "timeline",
                 .depth = 3,
                 .detail = 2,
                 .limit = 50,
                 .hide_orphans = true,
                 .include_types = {"wiki", "claim"},
                 .include_archived = true};
  GraphRequest back;
  ASSERT_FALSE(FromJson(Json(r), &back));
  EXPECT_EQ(back, r);
  // Text where depth needs a number must be reported as an error, not read as 0.
  Error bad = FromJson(Json::parse(R"({"depth":"deep"})"), &back);
  EXPECT_TRUE(bad);
}

}  // namespace
}  // namespace kestrune::knowledge::search
