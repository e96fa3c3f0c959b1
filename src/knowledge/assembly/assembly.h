// The one place where the knowledge service is put together with the subsystems
// built above it: each fills the hooks it provides, and whoever needs a knowledge
// service (the program, tests of the whole) opens it here so every hook is set.
//
//   auto service = TRY(knowledge::assembly::OpenService(state_dir));
//   auto done = TRY(service->CompleteLegacyMigration(ctx, journal_ids));
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "knowledge/service.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::assembly {

// The hooks of every subsystem built so far.
ServiceHooks Hooks();

// The service over the store of state_dir, with Hooks().
Result<std::unique_ptr<Service>> OpenService(std::string_view state_dir);
// The service over an opened store, with Hooks().
Result<std::unique_ptr<Service>> OpenService(std::unique_ptr<Store> store);

}  // namespace kestrune::knowledge::assembly
