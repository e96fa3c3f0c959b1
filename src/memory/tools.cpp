/*
 * Turns the model's JSON calls into work on a Store and the outcome into text. Each Execute
 * decodes its arguments, checks them, then calls the store or the search helpers, and returns
 * either a text or an error, with the other left empty. The two writing tools queue a note for the
 * running session, but only after the store call has succeeded. Working state lives in locals, so
 * a tool object carries nothing from one call to the next.
 */
#include "memory/tools.h"

#include "base/json.h"
#include "base/strings.h"
#include "memory/queue.h"
#include "memory/search.h"
#include "memory/text.h"

namespace kestrune::memory {
namespace {

// The model reads this text. It refers to the other tools as remember and forget, so it must
// change along with the names given to their constructors below.
constexpr std::string_view kRecallDescription =
    "Search, list, and read saved project memories. Use this before saving a new memory to avoid duplicates, "
    "and when a saved memory from the index looks relevant but needs its full body. This tool is read-only; "
    "use remember to save or update a memory, and forget to delete one.";

constexpr std::string_view kRememberDescription =
    "Save a durable fact to project memory so it survives across sessions. Use for things worth remembering "
    "long-term: who the user is and their preferences (type \"user\"); guidance on how to work, including the "
    "why (type \"feedback\"); ongoing goals or constraints not derivable from the code (type \"project\"); or "
    "pointers to external resources (type \"reference\"). For feedback/project, structure the body with a "
    "\"**Why:**\" line and a \"**How to apply:**\" line so the fact is actionable later; link related memories "
    "inline with [[their-name]]. Do NOT save what the repo already records (code structure, git history) or "
    "facts that only matter to the current conversation; if asked to remember one of those, save instead the "
    "non-obvious point behind it. Before saving, check the loaded memory index for an entry that already covers "
    "this — reuse that name to update it rather than create a near-duplicate, and use `forget` to drop one "
    "that is now wrong. The saved index loads into context at the start of each session.";

constexpr std::string_view kForgetDescription =
    "Delete a saved memory by name when it is wrong, stale, or superseded, so it stops loading into future "
    "sessions. Use the slug from the memory index — the \"<name>\" in \"[label](<name>.md)\". Prefer updating a "
    "memory with `remember` (reuse its name) over forget-then-recreate; reach for forget only when the fact "
    "should no longer exist at all.";

// The order here is the order in the schema. A change to the set must also reach the filter test
// in RecallTool::Execute and the wording of kRememberDescription.
Json typeEnum() {
  return Json::array({kTypeUser, kTypeFeedback, kTypeProject, kTypeReference});
}

Json stringProperty(std::string_view description) {
  return Json{{"type", "string"}, {"description", description}};
}

// Both lists keep the order in which the caller wrote them, and req starts as an array so that an
// empty list is still written as one.
Json objectSchema(Json properties, std::initializer_list<std::string_view> required) {
  Json req = Json::array();
  for (std::string_view r : required) req.push_back(r);
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(req)}};
}

// The call's arguments as an object; null counts as no arguments, as a decoder into a
// record reads it.
Result<Json> decodeArgs(std::string_view args) {
  auto parsed = ParseJson(args);
  if (!parsed) return Fail(Errorf("invalid arguments: %w", parsed.error()));
  if (parsed->is_null()) return Json::object();
  // Valid JSON of another kind is refused too: [1] gives "invalid arguments: json: cannot
  // unmarshal array into Go value of type object".
  if (!parsed->is_object()) {
    return Fail(Errorf("invalid arguments: %w",
                       Errorf("json: cannot unmarshal %s into Go value of type object", JsonTypeName(*parsed))));
  }
  return *parsed;
}

// Reads the named string members, wrapping a wrongly typed one as a decoding failure.
Error getStrings(const Json& args, std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  // Stops at the first member of the wrong type, when earlier ones may already be filled in, so
  // callers return at once. An absent member is no failure; callers test for the ones they
  // require.
  for (const auto& [key, out] : fields) {
    if (Error err = GetString(args, key, out)) return Errorf("invalid arguments: %w", err);
  }
  return {};
}

void queueNote(const Context& ctx, std::string note) {
  // A context without a queue just drops the note; the change to the store stands.
  if (Queue* queue = QueueFrom(ctx)) queue->QueueMemory(std::move(note));
}

// What the three tools share: the store they work on and their fixed identity.
class StoreTool : public tool::Tool {
 public:
  StoreTool(Store store, std::string_view name, std::string_view description, bool read_only)
      : store_(std::move(store)), name_(name), description_(description), read_only_(read_only) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return description_; }
  bool ReadOnly() const override { return read_only_; }

 protected:
  // A copy of its own for each tool: settings such as the clock must be made on the store before
  // the tool is created from it.
  Store store_;

 private:
  std::string name_;
  std::string description_;
  bool read_only_;
};

class RecallTool : public StoreTool {
 public:
  explicit RecallTool(Store store) : StoreTool(std::move(store), "memory", kRecallDescription, true) {}
  std::string Schema() const override {
    Json operation = {{"type", "string"},
                      {"enum", Json::array({"search", "read", "list"})},
                      {"description",
                       "search ranks saved memories; read returns one full memory by name; list returns the "
                       "saved-memory index."}};
    Json type = {{"type", "string"}, {"enum", typeEnum()}, {"description", "Optional memory type filter for search or list."}};
    // The schema lists the properties in this order, and the contract test compares it.
    Json properties = {{"operation", std::move(operation)},
                       {"query", stringProperty("Search query for operation=search.")},
                       {"name", stringProperty("Memory slug for operation=read, e.g. the name in [Label](name.md).")},
                       {"type", std::move(type)},
                       {"limit",
                        {{"type", "integer"},
                         {"description", "Maximum search/list results to return, default 8, max 20."}}}};
    return MustMarshal(objectSchema(std::move(properties), {"operation"}));
  }

  // The order of the checks decides the answer. Malformed arguments are an error even without a
  // store, whereas a missing store is reported before a bad type or operation is looked at.
  tool::ExecuteResult Execute(const Context& ctx, std::string_view raw) const override {
    auto args = decodeArgs(raw);
    if (!args) return {"", args.error()};
    std::string operation, query, name, type;
    int64_t limit = 0;
    if (Error err = getStrings(*args, {{"operation", &operation}, {"query", &query}, {"name", &name}, {"type", &type}})) {
      return {"", err};
    }
    if (Error err = GetInt(*args, "limit", &limit)) return {"", Errorf("invalid arguments: %w", err)};
    // StoreFor leaves dir empty when there is no config directory. The model gets this as a plain
    // text, not as an error.
    if (store_.dir.empty()) return {"Memory store is unavailable.", {}};
    std::string filter = strings::ToLower(strings::TrimSpace(type));
    // An empty filter means all types. An unknown one is refused here, unlike in remember: "Note"
    // is an error for this tool but would be saved as project there.
    if (!filter.empty() && filter != kTypeUser && filter != kTypeFeedback && filter != kTypeProject &&
        filter != kTypeReference) {
      return {"", Error::New("type must be one of user, feedback, project, reference")};
    }
    // An absent, zero or negative limit becomes 8, and larger ones are capped: 3 stays 3, 50
    // becomes 20.
    limit = limit <= 0 ? 8 : std::min<int64_t>(limit, 20);
    // Trimmed but not lower-cased, so " list " works and "Search" ends as an unknown operation.
    std::string op(strings::TrimSpace(operation));
    if (op.empty()) return {"", Error::New("operation is required")};
    // The filter runs before the limit, so the limit counts only memories of the wanted type.
    if (op == "list") return {detail::formatMemoryList(store_, detail::filterMemories(store_.List(), filter), limit), {}};
    if (op == "read") {
      auto m = detail::readMemoryByName(store_, name);
      // The error shows the slug, which is the form the index uses, not the name as typed.
      if (!m) return {"", Errorf("memory %q not found", detail::slug(name))};
      return {detail::formatMemory(store_, *m), {}};
    }
    if (op == "search") {
      // The context goes along so that a cancelled call ends the search with an error.
      auto hits = detail::searchMemories(ctx, store_, query, limit, filter);
      if (!hits) return {"", hits.error()};
      return {detail::formatMemoryHits(query, *hits), {}};
    }
    return {"", Errorf("unknown operation %q", operation)};
  }
};

class RememberTool : public StoreTool {
 public:
  explicit RememberTool(Store store) : StoreTool(std::move(store), "remember", kRememberDescription, false) {}
  std::string Schema() const override {
    Json type = {{"type", "string"}, {"enum", typeEnum()}, {"description", "Category of the fact."}};
    Json properties = {
        {"name", stringProperty("Short kebab-case slug identifying the fact, e.g. \"prefers-tabs\". Reusing a name "
                                "overwrites that memory — do that to update an existing fact. Omit to derive one "
                                "from the description.")},
        {"title", stringProperty("Short human-readable label shown in the memory index, e.g. \"Prefers tabs\". Omit "
                                 "to derive one from the name.")},
        {"description", stringProperty("One-line hook shown in the index — the phrase a future session reads to "
                                       "decide whether to open this memory. Make it specific.")},
        {"type", std::move(type)},
        {"body", stringProperty("The fact itself (Markdown). For feedback/project, include a \"**Why:**\" line and "
                                "a \"**How to apply:**\" line; link related memories with [[their-name]].")}};
    // The name is not required, because Execute can derive one from the title or the description.
    return MustMarshal(objectSchema(std::move(properties), {"description", "body"}));
  }

  tool::ExecuteResult Execute(const Context& ctx, std::string_view raw) const override {
    auto args = decodeArgs(raw);
    if (!args) return {"", args.error()};
    Memory m;
    if (Error err = getStrings(*args, {{"name", &m.name},
                                       {"title", &m.title},
                                       {"description", &m.description},
                                       {"type", &m.type},
                                       {"body", &m.body}})) {
      return {"", err};
    }
    // Only truly empty values are refused; a body of blanks passes and is saved.
    if (m.description.empty() || m.body.empty()) return {"", Error::New("description and body are required")};
    // The fallback may be a whole sentence, since Save makes the slug: the description "Team
    // uses trunk" ends up in team-uses-trunk.md. A name of blanks is not empty, so it gets no
    // fallback and the store rejects it.
    if (m.name.empty()) m.name = !m.title.empty() ? m.title : m.description;
    // Never fails: "User" becomes user and an unknown word such as "team" becomes project. The
    // result decides which directory the memory goes to.
    m.type = NormalizeType(m.type);
    PathResult saved = store_.Save(m);
    if (saved.err) return {"", saved.err};
    // Queued after the save, so a failed one leaves no note. Slug and oneLine give the note the
    // name the file has and keep it on a single line.
    queueNote(ctx, "Saved memory \"" + detail::slug(m.name) + "\": " + detail::oneLine(m.description));
    return {Sprintf("Saved memory to %s (it applies now and loads automatically in future sessions).", saved.path), {}};
  }
};

// Forgetting moves the file to the archive, so the text of the memory is kept on disk.
class ForgetTool : public StoreTool {
 public:
  explicit ForgetTool(Store store) : StoreTool(std::move(store), "forget", kForgetDescription, false) {}
  std::string Schema() const override {
    Json properties = {{"name", stringProperty("Slug of the memory to delete, as shown in the index (the \"<name>\" "
                                               "in \"[label](<name>.md)\").")}};
    return MustMarshal(objectSchema(std::move(properties), {"name"}));
  }

  tool::ExecuteResult Execute(const Context& ctx, std::string_view raw) const override {
    auto args = decodeArgs(raw);
    if (!args) return {"", args.error()};
    std::string name;
    if (Error err = getStrings(*args, {{"name", &name}})) return {"", err};
    if (name.empty()) return {"", Error::New("name is required")};
    PathResult archived = store_.Archive(name);
    if (archived.err) return {"", archived.err};
    // Also queued when no file was moved, because Archive may still have dropped a stale index
    // line, and the index already loaded in this session goes on showing it.
    queueNote(ctx, "Forgot memory \"" + detail::slug(name) +
                       "\" — disregard its line still shown in the saved-memories index until next session.");
    // An empty path without an error means no file had this name. The call still counts as a
    // success, only without the archive place.
    if (archived.path.empty()) {
      return {Sprintf("Forgot memory %q (it no longer applies and will not load in future sessions).", name), {}};
    }
    return {Sprintf("Forgot memory %q (it no longer applies and will not load in future sessions; archived to %s).",
                    name, archived.path),
            {}};
  }
};

}  // namespace

tool::ToolPtr NewRecallTool(Store store) {
  return std::make_shared<RecallTool>(std::move(store));
}
tool::ToolPtr NewRememberTool(Store store) {
  return std::make_shared<RememberTool>(std::move(store));
}
tool::ToolPtr NewForgetTool(Store store) {
  return std::make_shared<ForgetTool>(std::move(store));
}

}  // namespace kestrune::memory
