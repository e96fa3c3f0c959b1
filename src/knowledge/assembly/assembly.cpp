#include "knowledge/assembly/assembly.h"

#include "knowledge/capture/hooks.h"

namespace kestrune::knowledge::assembly {

ServiceHooks Hooks() {
  ServiceHooks hooks;
  capture::FillServiceHooks(hooks);
  return hooks;
}

Result<std::unique_ptr<Service>> OpenService(std::string_view state_dir) {
  std::unique_ptr<Store> store = TRY(OpenForStateDir(state_dir));
  return OpenService(std::move(store));
}

Result<std::unique_ptr<Service>> OpenService(std::unique_ptr<Store> store) {
  return NewService(std::move(store), Hooks());
}

}  // namespace kestrune::knowledge::assembly
