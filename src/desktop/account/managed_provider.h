// The managed model provider that a signed-in account brings: the provider entry
// written into the user configuration from the service's catalogue, the reasoning
// settings of the managed models that need them, and when the access token is
// refreshed.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "desktop/account/views.h"

namespace kestrune::desktop::account {

inline constexpr std::string_view kManagedProviderName = "kestrune-managed";

// The reasoning settings of a catalogue model that has the "reasoning" capability and
// is one of the known reasoning models; none otherwise.
std::optional<config::ProviderModelOverride> ManagedModelReasoningOverride(const ManagedModelView& model);

// Writes the "kestrune-managed" provider for the available models into cfg, in place
// of an earlier one, lets the desktop use it where a provider list limits that, and
// makes it the default unless the user's own default still works. No available model
// leaves cfg as it was. Fails with the catalogue's "managed model settings are not
// valid" without cfg or gateway.
Error ApplyManagedProviderConfig(config::Config* cfg, std::string_view gateway_url,
                                 std::span<const ManagedModelView> models);

// How long to wait before refreshing an access token that ends at end: two minutes
// before its end, a third of the time left when that is under six minutes, at once
// when it has ended.
std::chrono::nanoseconds AccountRefreshDelay(const Time& end, const Time& now);

}  // namespace kestrune::desktop::account
