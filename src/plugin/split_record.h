// The JSON of a record whose field table cannot hold one of its members (a list of
// integers, a map of booleans): that member is written and read between the fields
// of the table before it and the table after it, so the keys keep the record's order.
#pragma once

#include <string_view>

#include "base/json_table.h"

namespace kestrune::plugin::detail {

template <class R, class M, class Head, class Tail>
struct SplitRecord {
  Head head;
  std::string_view key;
  M R::*member;
  Json (*write)(const M&);
  Error (*read)(const Json& object, std::string_view key, M* out);
  Tail tail;
  std::string_view what;

  void Encode(Json& j, const R& v) const {
    json::Encode(j, v, head);
    j[std::string(key)] = write(v.*member);
    json::Encode(j, v, tail);
  }
  Error Decode(const Json& j, R* out) const {
    TRY(json::Decode(j, out, head, what));
    TRY(read(j, key, &(out->*member)));
    return json::Decode(j, out, tail, what);
  }
};

}  // namespace kestrune::plugin::detail

// Defines to_json and FromJson of Type from its SplitRecord, as KESTRUNE_JSON_RECORD
// does from a table.
#define KESTRUNE_SPLIT_JSON_RECORD(Type, record)                     \
  void to_json(::kestrune::Json& j, const Type& v) {                 \
    record.Encode(j, v);                                             \
  }                                                                  \
  ::kestrune::Error FromJson(const ::kestrune::Json& j, Type* out) { \
    return record.Decode(j, out);                                    \
  }
