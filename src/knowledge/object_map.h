// Every stored object of one type, decoded, in a map under a key the caller picks
// (normally the id): the wiki, its backfill and its projections look records up by
// id many times per call, and one listing serves them all.
//
//   auto claims = TRY(objectMap<Claim>(service.store(), "claim", [](const Claim& c) { return c.id; }));
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "knowledge/service.h"
#include "knowledge/store.h"

namespace kestrune::knowledge {

// The records of type in id order, each under key(record); a later record with an
// equal key replaces the earlier one. A listing or decoding failure gives no map.
template <class T, class KeyOf>
Result<std::map<std::string, T, std::less<>>> objectMap(Store& store, std::string_view type, KeyOf key) {
  std::vector<T> records = TRY(listDecoded<T>(store, type));
  std::map<std::string, T, std::less<>> out;
  for (T& record : records) {
    std::string k = key(record);
    out.insert_or_assign(std::move(k), std::move(record));
  }
  return out;
}

// objectMap keyed by the record's id.
template <class T>
Result<std::map<std::string, T, std::less<>>> objectMapByID(Store& store, std::string_view type) {
  return objectMap<T>(store, type, [](const T& record) { return record.id; });
}

}  // namespace kestrune::knowledge
