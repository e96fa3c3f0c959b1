/*
 * Places the window by arithmetic on integer rectangles, keeping no state between calls. A frame's
 * screen is picked first, by its centre and then by overlap; fitting clamps the frame into that
 * screen's visible part. Snapping chooses a side, moves x there, fits the result and only then
 * takes its anchor, since fitting may still change the top. Anchors and frames convert both ways
 * under the same edge codes, so the two conversions must change together.
 */
#include "desktop/island/island_geometry.h"

#include <algorithm>
#include <cmath>

namespace kestrune::desktop {

int DynamicIslandEdgeCode(std::string_view edge) {
  if (edge == "left") return 1;
  if (edge == "right") return 2;
  return 0;
}

std::string DynamicIslandEdgeName(int code) {
  if (code == 1) return "left";
  if (code == 2) return "right";
  return "";
}

// Works from the floor, so negative values need no case of their own: -1.5 has floor -2 and rest
// 0.5, and stays at the even -2. An odd negative d gives -1 for d % 2, which is why the test is
// against 0.
long long RoundIslandHalfEven(double v) {
  double down = std::floor(v);
  double rest = v - down;
  if (rest > 0.5) return static_cast<long long>(down) + 1;
  if (rest < 0.5) return static_cast<long long>(down);
  long long d = static_cast<long long>(down);
  return d % 2 == 0 ? d : d + 1;
}

IslandPoint IslandAnchor(const IslandRect& frame, int edge) {
  double x = frame.x + frame.width * 0.5;
  if (edge == 1) x = frame.x;
  if (edge == 2) x = double(frame.x) + frame.width;
  return {RoundIslandHalfEven(x), frame.y};
}

// Undoes IslandAnchor for the same edge and size. An odd width can shift the centred case by one:
// x 101 with width 125 has anchor 164, and 101.5 comes back as 102.
IslandRect IslandFrameAtAnchor(IslandPoint anchor, int width, int height, int edge) {
  double x = double(anchor.x) - width / 2.0;
  if (edge == 1) x = double(anchor.x);
  if (edge == 2) x = double(anchor.x) - width;
  return {int(RoundIslandHalfEven(x)), int(anchor.y), width, height};
}

IslandRect MovedIslandFrame(const IslandRect& frame, int dx, int dy) {
  return {frame.x + dx, frame.y + dy, frame.width, frame.height};
}

namespace {

bool HoldsPoint(const IslandRect& r, double x, double y) {
  return x >= r.x && x < double(r.x) + r.width && y >= r.y && y < double(r.y) + r.height;
}

double OverlapArea(const IslandRect& a, const IslandRect& b) {
  double w = std::min(double(a.x) + a.width, double(b.x) + b.width) - std::max(a.x, b.x);
  double h = std::min(double(a.y) + a.height, double(b.y) + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// Keeps [v, v + size) margin inside [lo, lo + extent), or at lo when it cannot fit.
int ClampInside(int v, int size, int lo, int extent) {
  int least = lo + kIslandScreenMargin;
  int most = lo + extent - kIslandScreenMargin - size;
  // std::clamp requires least <= most. In a part at 1000 with extent 800, size 792 gives 1004 for
  // both, while 793 gives most 1003 and so lands at 1000.
  if (most < least) return lo;
  return std::clamp(v, least, most);
}

}  // namespace

int IslandScreenFor(const IslandRect& frame, const std::vector<IslandScreenArea>& screens) {
  double cx = frame.x + frame.width * 0.5, cy = frame.y + frame.height * 0.5;
  int best = -1;
  // Starting below 0 lets the first screen win even with no overlap; on equal areas the earlier
  // screen stays.
  double best_area = -1;
  for (size_t i = 0; i < screens.size(); ++i) {
    if (HoldsPoint(screens[i].visible, cx, cy)) return int(i);
    double area = OverlapArea(frame, screens[i].visible);
    if (area > best_area) {
      best_area = area;
      best = int(i);
    }
  }
  return best;
}

int IslandMainScreen(const std::vector<IslandScreenArea>& screens) {
  for (size_t i = 0; i < screens.size(); ++i)
    if (screens[i].primary) return int(i);
  return screens.empty() ? -1 : 0;
}

IslandRect FitIslandFrame(const IslandRect& frame, const std::vector<IslandScreenArea>& screens) {
  int at = IslandScreenFor(frame, screens);
  if (at < 0) return frame;
  const IslandRect& v = screens[size_t(at)].visible;
  IslandRect out = frame;
  out.x = ClampInside(frame.x, frame.width, v.x, v.width);
  out.y = ClampInside(frame.y, frame.height, v.y, v.height);
  return out;
}

std::optional<IslandSnapTarget> SnapIslandFrame(const IslandRect& frame, const std::vector<IslandScreenArea>& screens,
                                          double velocity_x, int threshold) {
  int at = IslandScreenFor(frame, screens);
  if (at < 0) at = IslandMainScreen(screens);
  if (at < 0) return std::nullopt;
  const IslandRect& v = screens[size_t(at)].visible;
  const double left = v.x + kIslandScreenMargin;
  const double right = double(v.x) + v.width - kIslandScreenMargin - frame.width;
  const double to_left = std::fabs(frame.x - left), to_right = std::fabs(frame.x - right);
  // A throw either way adds reach, at most 200: velocity 300 adds 36 to a threshold of 120, giving
  // 156.
  const double reach = threshold + std::min(std::fabs(velocity_x) * 0.12, 200.0);
  if (std::min(to_left, to_right) > reach) return std::nullopt;
  // The throw decides only a near tie; otherwise the nearer side wins.
  bool go_left = frame.x + frame.width * 0.5 + 0.08 * velocity_x < v.x + v.width * 0.5;
  // Distances of 58 and 54 differ by no more than 8, so neither line applies; 46 to the left and
  // 66 to the right force the left.
  if (to_right > to_left + kIslandSnapHysteresis) go_left = true;
  if (to_left > to_right + kIslandSnapHysteresis) go_left = false;
  IslandSnapTarget snap;
  snap.edge = go_left ? 1 : 2;
  snap.target = frame;
  snap.target.x = int(RoundIslandHalfEven(go_left ? left : right));
  snap.target = FitIslandFrame(snap.target, screens);
  snap.anchor = IslandAnchor(snap.target, snap.edge);
  return snap;
}

double IslandSnapDuration(bool reduce_motion) {
  return reduce_motion ? 0 : kIslandSnapSeconds;
}

}  // namespace kestrune::desktop
