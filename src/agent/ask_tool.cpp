/*
 * Puts the model's multiple-choice questions to the user and returns the choices as text. Execute
 * hands the arguments to parseAskQuestions, takes the asker from the call context, calls its Ask
 * and passes the answers to formatAnswers. Decoding checks JSON types first, and content is
 * checked after that. The ids given out while parsing (q1, q2 and so on) are what later match
 * answers to questions. Bad arguments and a failing asker are errors, while having no asker or no
 * answer at all yields a fixed text as a normal result.
 */
#include "agent/ask_tool.h"

#include <map>

#include "agent/context_values.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace kestrune::agent {
namespace {

constexpr std::string_view kAskDescription =
    "Ask the user one or more multiple-choice questions when you hit a decision that is genuinely theirs to "
    "make "
    "— one you can't resolve from the request, the code, or sensible defaults. The frontend shows the "
    "options for "
    "the user to pick; their choices are returned to you. Prefer this over asking in prose for any real fork "
    "(which approach, which library, scope). Don't use it for decisions with an obvious default — pick the "
    "sensible option and proceed. Tool-approval modes such as YOLO do not answer these questions for the "
    "user. "
    "Each question has a short `header` (a tab label), the `question` text, 2-4 `options` (each a `label` "
    "and "
    "optional `description`; put any recommended option first), and `multiSelect` when more than one may "
    "apply.";

// The property names must stay in step with the keys decodeQuestions looks up. The minimum of one
// question and two options, and the required label, are checked again in parseAskQuestions.
constexpr std::string_view kAskSchema = R"schema({
	"type": "object",
	"properties": {
		"questions": {
			"type": "array",
			"minItems": 1,
			"maxItems": 4,
			"description": "1-4 questions to ask together.",
			"items": {
				"type": "object",
				"properties": {
					"header": { "type": "string", "description": "Very short label for the question (a tab title), e.g. \"Library\"." },
					"question": { "type": "string", "description": "The full question to ask." },
					"options": {
						"type": "array",
						"minItems": 2,
						"maxItems": 4,
						"description": "The choices. Put any recommended option first.",
						"items": {
							"type": "object",
							"properties": {
								"label": { "type": "string", "description": "The choice text (concise)." },
								"description": { "type": "string", "description": "Optional one-line explanation of the choice." }
							},
							"required": [ "label" ]
						}
					},
					"multiSelect": { "type": "boolean", "description": "Allow selecting more than one option." }
				},
				"required": [ "question", "header", "options" ]
			}
		}
	},
	"required": [ "questions" ]
})schema";

// A string field of a decoded object, matched as Go matches struct fields; absent
// and null leave it empty, any other type fails.
Error stringField(const Json& obj, std::string_view key, std::string* out) {
  const Json* v = FindKeyFold(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Errorf("field %s: expected string, got %s", key, JsonTypeName(*v));
  *out = v->get<std::string>();
  return {};
}

// An array field: absent or null is an empty list.
Result<std::vector<Json>> arrayField(const Json& obj, std::string_view key) {
  const Json* v = FindKeyFold(obj, key);
  if (v == nullptr || v->is_null()) return std::vector<Json>{};
  if (!v->is_array()) return Fail(Errorf("field %s: expected array, got %s", key, JsonTypeName(*v)));
  // The elements are copied, so the list doesn't depend on obj. Their types are not looked at
  // here; the callers check each one.
  return std::vector<Json>(v->begin(), v->end());
}

// A question as decoded, with the right types but still untrimmed and possibly empty.
struct RawQuestion {
  std::string header, question;
  bool multi = false;
  std::vector<event::AskOption> options;
};

// Checks types alone and stops at the first mismatch. A missing "questions" key gives an empty
// list, not an error, and leaves the refusal to parseAskQuestions.
Result<std::vector<RawQuestion>> decodeQuestions(std::string_view args) {
  auto parsed = ParseJson(args);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail(Errorf("expected object, got %s", JsonTypeName(*parsed)));
  std::vector<RawQuestion> out;
  for (const Json& q : TRY(arrayField(*parsed, "questions"))) {
    if (!q.is_object()) return Fail(Errorf("question: expected object, got %s", JsonTypeName(q)));
    RawQuestion raw;
    TRY(stringField(q, "header", &raw.header));
    TRY(stringField(q, "question", &raw.question));
    // Absent or null leaves the question single-choice; a string such as "true" is refused, not
    // converted.
    if (const Json* m = FindKeyFold(q, "multiSelect"); m != nullptr && !m->is_null()) {
      if (!m->is_boolean())
        return Fail(Errorf("field multiSelect: expected boolean, got %s", JsonTypeName(*m)));
      raw.multi = m->get<bool>();
    }
    for (const Json& o : TRY(arrayField(q, "options"))) {
      if (!o.is_object()) return Fail(Errorf("option: expected object, got %s", JsonTypeName(o)));
      event::AskOption opt;
      TRY(stringField(o, "label", &opt.label));
      TRY(stringField(o, "description", &opt.description));
      raw.options.push_back(std::move(opt));
    }
    out.push_back(std::move(raw));
  }
  return out;
}

}  // namespace

std::string AskTool::Description() const {
  return std::string(kAskDescription);
}

std::string AskTool::Schema() const {
  return std::string(kAskSchema);
}

Result<std::vector<event::AskQuestion>> parseAskQuestions(std::string_view args) {
  auto raw = decodeQuestions(args);
  if (!raw) return Fail(Errorf("invalid args: %w", raw.error()));
  // Catches a missing key, a null and an empty array alike, since all three decode to an empty
  // list.
  if (raw->empty()) return Fail(Error::New("at least one question is required"));
  std::vector<event::AskQuestion> questions;
  for (size_t qi = 0; qi < raw->size(); ++qi) {
    RawQuestion& r = (*raw)[qi];
    // Counted from one, so the first question is "question 1" in error messages and has the id
    // "q1".
    size_t qn = qi + 1;
    // This counts options before looking at their labels, so two options of which one is blank
    // pass here and fail in the loop below with the option's number.
    if (strings::TrimSpace(r.question).empty() || r.options.size() < 2) {
      return Fail(Errorf("question %d: a question and at least two options are required", qn));
    }
    event::AskQuestion q;
    q.id = Sprintf("q%d", qn);
    q.header = std::string(strings::TrimSpace(r.header));
    q.prompt = std::string(strings::TrimSpace(r.question));
    q.multi = r.multi;
    for (size_t oi = 0; oi < r.options.size(); ++oi) {
      std::string label(strings::TrimSpace(r.options[oi].label));
      if (label.empty()) return Fail(Errorf("question %d option %d: label is required", qn, oi + 1));
      // Compares trimmed labels, so "Redis" followed by " Redis " fails as option 2 repeating
      // option 1. Letter case still counts: "redis" would pass. Options are added only after this
      // check, so q.options holds just the earlier ones.
      for (size_t earlier = 0; earlier < q.options.size(); ++earlier) {
        if (q.options[earlier].label == label) {
          return Fail(Errorf("question %d option %d: duplicate label %q also used by option %d", qn, oi + 1,
                             label, earlier + 1));
        }
      }
      q.options.push_back({label, std::string(strings::TrimSpace(r.options[oi].description))});
    }
    questions.push_back(std::move(q));
  }
  return questions;
}

tool::ExecuteResult AskTool::Execute(const Context& ctx, std::string_view args) const {
  auto questions = parseAskQuestions(args);
  // Arguments are checked before the asker is looked up, so malformed ones are reported even when
  // there is no user to ask.
  if (!questions) return {"", questions.error()};
  CallContextResult call = CallContext(ctx);
  // Not an error: the model gets a text it can act on, and the turn goes on without an answer.
  if (!call.found || call.asker == nullptr) return {std::string(kAskNoUserFallback), {}};
  auto answers = call.asker->Ask(ctx, *questions);
  if (!answers) return {"", Errorf("ask: %w", answers.error())};
  return {formatAnswers(*questions, *answers), {}};
}

std::string formatAnswers(const std::vector<event::AskQuestion>& questions,
                          const std::vector<event::AskAnswer>& answers) {
  std::map<std::string, std::vector<std::string>> by_id;
  // If two answers carry the same id the later one wins, and an id that belongs to no question is
  // never looked up.
  for (const auto& a : answers) by_id[a.question_id] = a.selected;
  // Treats an empty selection like a missing answer, with null for both. The pointer leads into
  // by_id, which must not change while it is in use.
  auto selected = [&](const event::AskQuestion& q) -> const std::vector<std::string>* {
    auto it = by_id.find(q.id);
    return it == by_id.end() || it->second.empty() ? nullptr : &it->second;
  };
  bool any = false;
  for (const auto& q : questions) any = any || selected(q) != nullptr;
  // The dismissed text is used only if no question was answered; with one answer out of three, the
  // other two are listed as unanswered.
  if (!any) return std::string(kAskDismissed);
  std::string out = "The user answered:\n";
  for (const auto& q : questions) {
    // The header may be empty after trimming, but the prompt may not, so each line has something
    // to name its question by.
    const std::string& label = q.header.empty() ? q.prompt : q.header;
    if (const auto* chosen = selected(q)) {
      // With the header "Library" and the choices "A" and "B", this adds the line "- Library: A,
      // B".
      out += Sprintf("- %s: %s\n", label, strings::Join(*chosen, ", "));
    } else {
      // Says outright that there is no answer, so the model doesn't take a skipped question as
      // consent to some default.
      out += Sprintf("- %s: (left unanswered — don't assume a choice)\n", label);
    }
  }
  return std::string(strings::TrimRight(out, "\n"));
}

}  // namespace kestrune::agent
