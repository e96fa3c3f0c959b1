#include "provider/schema.h"

#include <gtest/gtest.h>

namespace kestrune::provider {
namespace {

TEST(CanonicalizeSchema, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", R"({"properties":{},"type":"object"})"},
      {R"({"type":"object"})", R"({"properties":{},"type":"object"})"},
      {R"({"type":"object","required":["b","a"],"properties":{"b":{"type":"string"},"a":{"type":"number"}}})",
       R"({"properties":{"a":{"type":"number"},"b":{"type":"string"}},"required":["a","b"],"type":"object"})"},
      // A malformed required goes; enum keeps its order.
      {R"({"required":"a","enum":["z","a"]})", R"({"enum":["z","a"]})"},
      // Only the root gains properties.
      {R"({"type":"object","properties":{"o":{"type":"object"}}})",
       R"({"properties":{"o":{"type":"object"}},"type":"object"})"},
      {R"({"a":1.0})", R"({"a":1})"},
      {R"({"a":1e2,"b":0.1,"c":12345678901234567890})", R"({"a":100,"b":0.1,"c":12345678901234567000})"},
      {"not json {", "not json {"},
      {"{\"a\":1} trailing", "{\"a\":1} trailing"},
      {R"({"dependentRequired":{"x":"y","z":["b","a"]}})", R"({"dependentRequired":{"z":["a","b"]}})"},
      {R"({"dependentRequired":"x"})", R"({})"},
      // Names under properties are names, not schemas: a property called "required"
      // keeps its object; the schemas inside are walked.
      {R"({"properties":{"required":{"required":["y","x"]}}})",
       R"({"properties":{"required":{"required":["x","y"]}}})"},
      // Objects inside default/enum are treated as schemas too.
      {R"({"default":{"required":["b","a"],"z":1,"a":2}})",
       R"({"default":{"a":2,"required":["a","b"],"z":1}})"},
      // Array elements sort by their JSON text, objects with keys sorted first.
      {R"({"required":[{"b":1,"a":2},"x",3]})", R"({"required":["x",3,{"a":2,"b":1}]})"},
      {R"({"description":"a < b & c > d"})", R"({"description":"a \u003c b \u0026 c \u003e d"})"},
      {"[1,{\"b\":1,\"a\":2}]", "[1,{\"a\":2,\"b\":1}]"},
  };
  // The second pass is answered from the texts kept by the first.
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& c : cases) EXPECT_EQ(CanonicalizeSchema(c.in), c.want) << pass << " " << c.in;
}

TEST(CanonicalizeSchema, SameSchemaSameBytesWhateverTheOrder) {
  std::string a = CanonicalizeSchema(
      R"({"type":"object","properties":{"path":{"type":"string"},"n":{"type":"integer"}},"required":["path","n"]})");
  std::string b = CanonicalizeSchema(
      R"({"required":["n","path"],"properties":{"n":{"type":"integer"},"path":{"type":"string"}},"type":"object"})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(CanonicalizeSchema(a), a);
}

}  // namespace
}  // namespace kestrune::provider
