// The built-in editorial schema that every knowledge base carries: which wiki page
// kinds exist and what each needs, which relations may link pages, the naming,
// merge, evidence, conflict and review policies and the lint rules. The same schema
// closes the system prompt of the wiki compiler; the prompt's hash is stored in the
// schema, so the prompt's fixed wording must never change once shipped.
//
//   KnowledgeSchema schema = TRY(service.EnsureKnowledgeSchema(ctx));
//   auto prompt = TRY(KnowledgeSchemaCompilerPrompt(schema));
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "knowledge/records.h"

namespace kestrune::knowledge {

inline constexpr std::string_view kBuiltInKnowledgeSchemaID = "knowledge-schema-orvel-v2";

// The built-in schema, built afresh (with its prompt hash) on each call.
KnowledgeSchema BuiltInKnowledgeSchema();

struct KnowledgeSchemaPrompt {
  std::string prompt;
  std::string hash;  // SHA-256 of the prompt's bytes, 64 lower-case hex digits
};
// The compiler's fixed instructions followed by the schema's editorial fields as
// compact JSON between "<active-knowledge-schema-json>" tags. Fails only when the
// fields cannot be encoded.
Result<KnowledgeSchemaPrompt> KnowledgeSchemaCompilerPrompt(const KnowledgeSchema& schema);

// The event recorded with the installation of schema.
KnowledgeEvent schemaInstallationEvent(const KnowledgeSchema& schema);

// The wiki page kind for a captured text, from its title and tags: "decision",
// "project", "comparison" or "reference", by keywords in the normalised text.
std::string pageKindForCapture(std::string_view title, std::span<const std::string> tags);

}  // namespace kestrune::knowledge
