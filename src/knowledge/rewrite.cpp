#include "knowledge/rewrite.h"

#include <string>

namespace kestrune::knowledge {

ObjectPrecondition expectStored(const StoredObject& obj) {
  return expectHash(obj.type, obj.id, obj.object_hash);
}

ObjectPrecondition expectHash(std::string_view type, std::string_view id, std::string_view hash) {
  return ObjectPrecondition{
      .type = std::string(type), .id = std::string(id), .expected_hash = std::string(hash)};
}

bool isStalePrecondition(const Error& err) {
  // The store makes this refusal afresh each time and returns it unwrapped.
  return err && err.Text() == "knowledge object precondition failed";
}

}  // namespace kestrune::knowledge
