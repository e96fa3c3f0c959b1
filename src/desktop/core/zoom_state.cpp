/*
 * Stores one zoom factor as JSON within 0.5 to 2. Writing clamps to that range, but reading
 * rejects what lies outside it: SetZoomFactor(3) stores 2, while a 3 found in the file makes
 * GetZoomFactor return 1.
 */
#include <algorithm>

#include "desktop/core/state_files.h"

namespace kestrune::desktop {

std::string ZoomFactorPath() {
  return detail::StateFilePath("desktop-zoom.json");
}

std::optional<double> LoadZoomFactor() {
  auto doc = detail::ReadStateJson(ZoomFactorPath());
  if (!doc || !doc->is_object()) return std::nullopt;
  double factor = 0;
  if (GetDouble(*doc, "zoomFactor", &factor)) return std::nullopt;
  if (factor < 0.5 || factor > 2) return std::nullopt;
  return factor;
}

double GetZoomFactor() {
  return LoadZoomFactor().value_or(1);
}

Error SetZoomFactor(double factor) {
  factor = std::clamp(factor, 0.5, 2.0);
  return detail::WriteStateFile(ZoomFactorPath(), MustMarshal(Json{{"zoomFactor", factor}}));
}

}  // namespace kestrune::desktop
