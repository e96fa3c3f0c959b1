// Where the floating status window goes: its anchor, its return to a saved anchor, a
// drag, keeping it on a screen and the snap to a screen side when it is thrown. Pure
// arithmetic in the window system's coordinates (y grows downwards, the anchor's y is
// the window's top), so that the rules are the same whatever toolkit draws the window.
//
//   IslandRect f = FitIslandFrame(MovedIslandFrame(frame, dx, dy), screens);
//   if (auto snap = SnapIslandFrame(frame, screens, velocity, kIslandSnapThreshold)) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::desktop {

// How far inside a screen's visible part the island is kept.
inline constexpr int kIslandScreenMargin = 4;
// The distance to a side within which a released island snaps to it.
inline constexpr int kIslandSnapThreshold = 120;
// Within this many points of each other the two sides are a tie the throw decides.
inline constexpr int kIslandSnapHysteresis = 8;
inline constexpr double kIslandSnapSeconds = 0.32;

// Edge codes: 0 none (the anchor is the horizontal centre), 1 left, 2 right.
int DynamicIslandEdgeCode(std::string_view edge);
std::string DynamicIslandEdgeName(int code);

struct IslandRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const IslandRect&) const = default;
};

struct IslandPoint {
  long long x = 0, y = 0;
  bool operator==(const IslandPoint&) const = default;
};

// A screen's visible part (without panels) and whether it is the main one, in the
// window system's order.
struct IslandScreenArea {
  IslandRect visible;
  bool primary = false;
};

// Rounds to the nearest integer, halves to even.
long long RoundIslandHalfEven(double v);

// The anchor of a frame: its left side (edge 1), right side (2) or horizontal centre,
// and its top.
IslandPoint IslandAnchor(const IslandRect& frame, int edge);

// The frame of this size whose anchor for edge is the given point (not yet fitted).
IslandRect IslandFrameAtAnchor(IslandPoint anchor, int width, int height, int edge);

IslandRect MovedIslandFrame(const IslandRect& frame, int dx, int dy);

// The index of the screen a frame belongs to: the first whose visible part holds its
// centre, else the one it overlaps most, else the first; -1 without screens.
int IslandScreenFor(const IslandRect& frame, const std::vector<IslandScreenArea>& screens);

// The primary screen, else the first; -1 without screens.
int IslandMainScreen(const std::vector<IslandScreenArea>& screens);

// The frame moved, never resized, to lie kIslandScreenMargin inside its screen's
// visible part; a frame too large for it keeps to the part's left (or top) side.
IslandRect FitIslandFrame(const IslandRect& frame, const std::vector<IslandScreenArea>& screens);

struct IslandSnapTarget {
  int edge = 0;         // 1 or 2
  IslandRect target;    // fitted
  IslandPoint anchor;   // the target's side and top
};

// Where a frame released with a horizontal velocity (points per second, positive to
// the right) snaps on its screen, or nothing when both sides are out of reach
// (threshold plus a share of the throw).
std::optional<IslandSnapTarget> SnapIslandFrame(const IslandRect& frame, const std::vector<IslandScreenArea>& screens,
                                          double velocity_x, int threshold);

// The snap animation's length: none when the desktop asks for reduced motion.
double IslandSnapDuration(bool reduce_motion);

}  // namespace kestrune::desktop
