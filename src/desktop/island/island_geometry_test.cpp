// The island's placement rules in the window system's coordinates (y down): the
// snap's reach and hysteresis, keeping a frame on a screen, choosing the screen,
// anchors and their rounding, and the snap's length under reduced motion.
#include "desktop/island/island_geometry.h"

#include <gtest/gtest.h>

namespace kestrune::desktop {
namespace {

// One 1000 × 800 screen whose visible part starts at (0, 30), below a panel.
const std::vector<IslandScreenArea> kOneScreen = {{{0, 30, 1000, 770}, true}};

TEST(IslandGeometry, SnapReachAndSide) {
  // Left target x 4; right target x 1000 - 4 - 124 = 872.
  struct Case {
    const char* name;
    int x;
    double velocity;
    int edge;  // 0: stays
    int target_x;
  };
  const Case cases[] = {
      {"100 from the left, still: snaps left", 104, 0, 1, 4},
      {"100 from the right, still: snaps right", 772, 0, 2, 872},
      {"150 from the left, still: out of reach", 154, 0, 0, 0},
      {"150 from the left thrown at 300 (reach 156): snaps", 154, 300, 1, 4},
      {"150 from the left thrown at -300: snaps left", 154, -300, 1, 4},
      {"a hard throw reaches at most 320", 325, 5000, 0, 0},
      {"a hard throw within 320 of the left side: the nearer side wins", 323, 5000, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IslandRect frame{c.x, 200, 124, 54};
    auto snap = SnapIslandFrame(frame, kOneScreen, c.velocity, kIslandSnapThreshold);
    if (c.edge == 0) {
      EXPECT_FALSE(snap.has_value());
      continue;
    }
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->edge, c.edge);
    EXPECT_EQ(snap->target, (IslandRect{c.target_x, 200, 124, 54}));
    EXPECT_EQ(snap->anchor, (IslandPoint{c.edge == 1 ? c.target_x : c.target_x + 124, 200}));
  }
}

TEST(IslandGeometry, WithinTheHysteresisTheThrowDecides) {
  // A frame almost as wide as the screen: both targets are near, 8 points apart at most.
  const std::vector<IslandScreenArea> narrow = {{{0, 0, 300, 600}, true}};
  struct Case {
    int x;
    double velocity;
    int edge;
  };
  // Targets: left 4, right 300 - 4 - 180 = 116; the middle is x 60.
  const Case cases[] = {
      {62, 0, 2},     // dL 58, dR 54: a tie; the centre (152) lies right of 150
      {62, -100, 1},  // the same tie thrown left: the projection 144 lies left
      {56, 0, 1},     // dL 52, dR 60: a tie; centre 146 lies left
      {56, 100, 2},   // thrown right: 154
      {50, 500, 1},   // dL 46, dR 66: beyond 8, the nearer (left) side whatever the throw
      {70, -500, 2},  // dL 66, dR 46: the right side
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x << " v " << c.velocity);
    auto snap = SnapIslandFrame({c.x, 100, 180, 54}, narrow, c.velocity, kIslandSnapThreshold);
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->edge, c.edge);
  }
}

TEST(IslandGeometry, FitKeepsTheFrameOnAScreen) {
  const std::vector<IslandScreenArea> two = {{{0, 0, 1000, 800}, false}, {{1000, 0, 800, 600}, true}};
  struct Case {
    const char* name;
    IslandRect frame;
    IslandRect want;
  };
  const Case cases[] = {
      {"inside stays", {100, 100, 124, 54}, {100, 100, 124, 54}},
      {"over the top edge comes 4 inside", {100, -30, 124, 54}, {100, 4, 124, 54}},
      {"over the right edge of the second", {1790, 100, 124, 54}, {1672, 100, 124, 54}},
      {"off every screen: back onto the first, 4 inside", {-5000, -5000, 124, 54}, {4, 4, 124, 54}},
      {"wider than the visible part less 8: x is its x", {1100, 100, 795, 54}, {1000, 100, 795, 54}},
      {"exactly the visible part less 8 still fits", {1100, 100, 792, 54}, {1004, 100, 792, 54}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FitIslandFrame(c.frame, two), c.want);
  }
  EXPECT_EQ(FitIslandFrame({-9, -9, 10, 10}, {}), (IslandRect{-9, -9, 10, 10})) << "no screens: unchanged";
}

TEST(IslandGeometry, TheScreenOfAFrame) {
  const std::vector<IslandScreenArea> three = {
      {{0, 0, 1000, 800}, false}, {{1000, 0, 800, 600}, true}, {{1800, 0, 800, 600}, false}};
  struct Case {
    const char* name;
    IslandRect frame;
    int want;
  };
  const Case cases[] = {
      {"centre inside the second", {1100, 100, 124, 54}, 1},
      {"centre outside every screen: the largest overlap (the third)", {1750, 590, 200, 40}, 2},
      {"no overlap at all: the first", {-900, -900, 10, 10}, 0},
      {"a centre on the line belongs to the screen it starts", {1738, 10, 124, 54}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IslandScreenFor(c.frame, three), c.want);
  }
  EXPECT_EQ(IslandMainScreen(three), 1);
  EXPECT_EQ(IslandMainScreen({{{0, 0, 1, 1}, false}}), 0);
  EXPECT_EQ(IslandMainScreen({}), -1);
}

TEST(IslandGeometry, AnchorsAndTheirInverse) {
  const IslandRect frame{101, 40, 125, 54};
  EXPECT_EQ(IslandAnchor(frame, 0), (IslandPoint{164, 40})) << "163.5 rounds to the even 164";
  EXPECT_EQ(IslandAnchor({100, 40, 125, 54}, 0), (IslandPoint{162, 40})) << "162.5 rounds to 162";
  EXPECT_EQ(IslandAnchor(frame, 1), (IslandPoint{101, 40}));
  EXPECT_EQ(IslandAnchor(frame, 2), (IslandPoint{226, 40}));
  for (int edge : {0, 1, 2}) {
    SCOPED_TRACE(edge);
    IslandRect even{100, 40, 124, 54};
    EXPECT_EQ(IslandFrameAtAnchor(IslandAnchor(even, edge), 124, 54, edge), even);
  }
  EXPECT_EQ(RoundIslandHalfEven(0.5), 0);
  EXPECT_EQ(RoundIslandHalfEven(1.5), 2);
  EXPECT_EQ(RoundIslandHalfEven(-0.5), 0);
  EXPECT_EQ(RoundIslandHalfEven(-1.5), -2);
  EXPECT_EQ(RoundIslandHalfEven(2.4), 2);
  EXPECT_EQ(RoundIslandHalfEven(2.6), 3);
  EXPECT_EQ(DynamicIslandEdgeCode("left"), 1);
  EXPECT_EQ(DynamicIslandEdgeCode("right"), 2);
  EXPECT_EQ(DynamicIslandEdgeCode("Left"), 0);
  EXPECT_EQ(DynamicIslandEdgeName(2), "right");
  EXPECT_EQ(DynamicIslandEdgeName(7), "");
}

TEST(IslandGeometry, ReducedMotionSnapsAtOnce) {
  EXPECT_EQ(IslandSnapDuration(true), 0);
  EXPECT_DOUBLE_EQ(IslandSnapDuration(false), 0.32);
}

}  // namespace
}  // namespace kestrune::desktop
