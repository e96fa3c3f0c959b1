// Input windows: a manifest's units cut into consecutive runs that fit one model
// call's token budget, chained by a short-lived, self-hashed cursor, and the
// verified text of each text unit read back for the model.
//
//   auto first = TRY(compile::SelectCompilationInputWindow(budget, std::nullopt, now, manifest));
//   for (const auto& unit : first.inputs)
//     if (unit.mode == "text") payload += TRY(compile::ReadCompilationTextInput(service, unit));
//   auto second = TRY(compile::SelectCompilationInputWindow(budget, first.next_cursor, later, manifest));
//
// The cursor is a position, not a permission: it is sealed only against accidental
// or careless change, because the manifest it names is itself checked again at every
// step and what is finally sent is authorised apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/timeutil.h"
#include "knowledge/compile/manifest_records.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::compile {

// The budget of a window whose caller names none.
inline constexpr int64_t kDefaultWindowTokens = 12000;
// How long a cursor may continue its manifest.
inline constexpr std::chrono::minutes kCursorLifetime{10};

// The window of manifest that starts at cursor (the first unit without one) and
// holds as many units as fit budget (12000 when not positive). The first unit must
// fit; none is skipped or split.
Result<CompilationInputWindow> SelectCompilationInputWindow(int64_t budget,
                                                            const std::optional<CompilationCursor>& cursor,
                                                            const Time& now, const CompilationInputManifest& manifest);

// No error when cursor is unaltered, belongs to manifest, points inside it and has
// not expired at now.
Error validateCompilationCursor(const Time& now, const CompilationCursor& cursor,
                                const CompilationInputManifest& manifest);

// The trimmed text of a "text" unit, read from the store and checked against the
// hashes the manifest bound. Its source, snapshot and span must not be behind a
// deletion barrier (the service's refusal comes back).
Result<std::string> ReadCompilationTextInput(Service& service, const CompilationSourceInput& unit);

}  // namespace kestrune::knowledge::compile
