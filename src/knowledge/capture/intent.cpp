/*
 * Reads a free-form request in Chinese or English and turns it into a plan: an action, a scope, a
 * recall level, a cleaned query and terms to exclude. The text is first made valid UTF-8, then
 * tested against a table of RE2 patterns that is compiled once per process and shared. Pattern
 * hits are combined into flags, the flags settle scope, recall and query, and a fixed priority
 * picks the action. Internal helpers ending in OfValid expect text that has already been repaired;
 * the public wrappers do that repair for them.
 */
#include "knowledge/capture/intent.h"

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "knowledge/helpers.h"

namespace kestrune::knowledge::capture {

namespace {

// These values index the source, compiled and memo arrays, so a new pattern needs its entry at the
// same position in kIntentPatternSources. A swapped pair still builds and simply tests the wrong
// expression. A missing entry builds too: the last slot becomes an empty expression, which RE2
// accepts and matches everywhere.
enum IntentPatternIndex : size_t {
  kKnowledgeMarker,
  kPastMaterial,
  kGlobalScope,
  kExhaustiveRecall,
  kAttachVerb,
  kFileImport,
  kSearchOnly,
  kUseVerb,
  kOrganizeVerb,
  kAuditVerb,
  kAiOrganize,
  kOrganizeRecent,
  kCaptureConversation,
  kSecretWord,
  kSaveSecret,
  kRetrieveSecret,
  kSendSecret,
  kSecretFeatureTalk,
  kNegatedSecret,
  kContinuousSync,
  kNegatedKnowledge,
  kKnowledgeFeatureTalk,
  kLeadingRetrievalVerb,
  kTrailingConjunction,
  kRelatedTopic,
  kProtectedQueryNoise,
  kSplitExclusions,
  kIntentPatternCount,
};

struct IntentPatternSource {
  // The name serves the exported list and the failure message; matching goes by index.
  std::string_view name;
  std::string_view expr;
};

// In the order of IntentPatternIndex.
constexpr std::array<IntentPatternSource, kIntentPatternCount> kIntentPatternSources = {
    {
        {"knowledgeMarkerPattern",
         R"re((?i)(@知识|/knowledge|/知识|知识库|我的知识|资料库|knowledge base|my knowledge))re"},
        {"pastMaterialPattern",
         R"re((?i)((读取|调用|使用|检索|查找|参考|导入).{0,18}(以前|之前|过往|历史).{0,18}(资料|文件|知识|信息|会话|内容|记录))|((以前|之前|过往|历史).{0,18}(资料|文件|知识|信息|会话|内容|记录).{0,18}(读取|调用|使用|检索|查找|参考|导入|相关))|((use|search|read|retrieve|load).{0,20}(past files|previous conversations)))re"},
        {"globalScopePattern",
         R"re((?i)(全局|跨项目|所有项目|全部项目|整个知识库|global|across projects|all projects))re"},
        {"exhaustiveRecallPattern",
         R"re((?i)(所有|全部|一切|完整|以前|之前|过往|历史|everything|\ball\b|\bevery\b|past|previous))re"},
        {"attachVerbPattern", R"re((?i)(导入|加载|挂载|关联|绑定|接入|attach|mount|link|load))re"},
        {"fileImportPattern",
         R"re((?i)((导入|添加|上传).{0,12}(文件夹|文件|PDF|网页|网址))|((文件夹|文件|PDF|网页|网址).{0,12}(导入|添加|上传))|((import|upload).{0,12}(folder|files?|pdf|web|url))|((folder|files?|pdf|web|url).{0,12}(import|upload)))re"},
        {"searchOnlyPattern",
         R"re((?i)(只搜索|只检索|只查找|查看|列出|展示|有没有|是否有|search only|list|show|whether there (is|are)))re"},
        {"useVerbPattern",
         R"re((?i)(调用|使用|参考|读取|检索|查找|搜索|找出|给我|调出|拿出|retrieve|use|read|search|reference|get me))re"},
        {"organizeVerbPattern", R"re((?i)(梳理|整理|盘点|organize))re"},
        {"auditVerbPattern", R"re((?i)(审计|体检|检查|audit|review|health check))re"},
        {"aiOrganizePattern",
         R"re((?i)(((AI|人工智能|模型).{0,16}(深度)?(梳理|整理|盘点|分析|审计))|((深度)?(梳理|整理|盘点|分析|审计).{0,16}(AI|人工智能|模型))|(AI deep (organize|review|audit|analyze))))re"},
        {"organizeRecentPattern",
         R"re((?i)(((梳理|整理).{0,16}(刚|新|最近).{0,12}(添加|加入|保存|导入).{0,12}(资料|文件|内容))|((organize).{0,16}(newly|recently).{0,12}(added|saved|imported).{0,12}(material|files?|content))))re"},
        {"captureConversationPattern",
         R"re((?i)(((保存|收藏|记录|加入|加进|存入).{0,16}(这个|当前|本次|整段)?(会话|对话).{0,16}(知识库|我的知识|资料库))|((这个|当前|本次|整段)?(会话|对话).{0,16}(保存|收藏|记录|加入|加进|存入).{0,16}(知识库|我的知识|资料库))|((save|capture|add).{0,20}(this|current) (conversation|chat).{0,20}(knowledge base|my knowledge))))re"},
        {"secretWordPattern",
         R"re((?i)(账户|账号|密码|口令|API\s*Key|访问密钥|令牌|Token|私钥|恢复码|credential|password|secret|private\s*key|recovery\s*code))re"},
        {"saveSecretPattern",
         R"re((?i)((保存|存入|添加|记录|收录).{0,24}(账户|账号|密码|口令|API\s*Key|访问密钥|令牌|Token|私钥|恢复码|credential|password|secret|private\s*key|recovery\s*code))|((save|store|add).{0,24}(credential|password|secret|api\s*key|token|private\s*key|recovery\s*code)))re"},
        {"retrieveSecretPattern",
         R"re((?i)(((找出|查找|查看|显示|取回|调出|拿出).{0,28}(我保存的|已保存|保存过的|受保护).{0,28}(密码|口令|API\s*Key|访问密钥|令牌|Token|私钥|恢复码))|((retrieve|get|show|find).{0,28}(saved|protected).{0,28}(credential|password|secret|api\s*key|token|private\s*key|recovery\s*code))))re"},
        {"sendSecretPattern",
         R"re((?i)(((把|将)?.{0,16}(密码|口令|API\s*Key|访问密钥|令牌|Token|私钥|恢复码).{0,24}(发给|发送给|交给|提供给).{0,16}(当前)?(模型|AI|人工智能))|((send|provide).{0,20}(credential|password|secret|api\s*key|token|private\s*key).{0,20}(model|AI))))re"},
        {"secretFeatureTalkPattern",
         R"re((?i)(((讨论|设计|实现|优化|修复|评估).{0,24}(密码|密钥|令牌|受保护).{0,24}(功能|界面|流程)?)|((密码|密钥|令牌|受保护).{0,24}(找回|保存|发送|管理)?(功能|界面|流程).{0,24}(怎么|如何|设计|实现|优化|修复|评估))))re"},
        {"negatedSecretPattern",
         R"re((?i)(((不要|别|不用|无需|先别).{0,32}(找出|查找|查看|显示|取回|调出|拿出|保存|存入|添加|记录|发给|发送给).{0,32}(密码|口令|API\s*Key|访问密钥|令牌|Token|私钥|恢复码))|((do not|don't|never).{0,32}(retrieve|get|show|find|save|store|send).{0,32}(credential|password|secret|api\s*key|token|private\s*key))))re"},
        {"continuousSyncPattern",
         R"re((?i)(持续同步|继续同步|自动同步|keep (it )?synced|continuous(ly)? sync))re"},
        {"negatedKnowledgePattern",
         R"re((?i)(((不要|别|不用|无需|先别).{0,24}(保存|收藏|记录|加入|加进|存入|梳理|整理|盘点|分析|审计|检查|调用|使用|读取|检索|搜索|导入|添加|上传).{0,24}(会话|对话|知识库|我的知识|资料库|文件夹|文件|PDF|网页|网址))|((不要|别|不用|无需|先别).{0,24}(会话|对话|知识库|我的知识|资料库|文件夹|文件|PDF|网页|网址).{0,24}(保存|收藏|记录|加入|加进|存入|梳理|整理|盘点|分析|审计|检查|调用|使用|读取|检索|搜索|导入|添加|上传))|((do not|don't|never).{0,30}(save|capture|add|organize|review|audit|search|use|import|upload).{0,30}(conversation|chat|knowledge base|my knowledge|folder|files?|pdf|web|url))))re"},
        {"knowledgeFeatureTalkPattern",
         R"re((?i)(((知识库|我的知识|资料库).{0,32}(按钮|界面|页面|交互|功能|架构|视觉|AI\s*整理|导入).{0,32}(失败|报错|错误|bug|怎么|如何|优化|修复|改进|复刻))|((讨论|优化|修复|改进|复刻|设计|实现).{0,24}(知识库|我的知识|资料库).{0,24}(按钮|界面|页面|交互|功能|架构|视觉)?)|((knowledge base|my knowledge).{0,40}(button|interface|page|feature|architecture|UI).{0,40}(error|failed|failure|how|fix|improve|clone))|((design|implement|fix|improve|clone|discuss).{0,30}(knowledge base|my knowledge))))re"},
        {"leadingRetrievalVerbPattern",
         R"re((?i)^\s*((帮我|请|麻烦|我要|我想让你|请你)\s*)?(调用|使用|参考|读取|检索|查找|搜索|找出|只搜索|只检索|只查找|查看|列出|展示|有没有|是否有|retrieve|use|read|search|reference|get me))re"},
        {"trailingConjunctionPattern", R"re((?i)[，,]?\s*(但|但是|并|并且|but|and)\s*$)re"},
        {"relatedTopicPattern",
         R"re((?i)(?:跟|与|关于|有关|related to)\s*([^，。；;,.!?！？]{1,48}?)(?:相关|有关|的资料|的文件|资料|文件|$))re"},
        {"protectedQueryNoisePattern",
         R"re((?i)(帮我|请|麻烦|找出|查找|查看|显示|取回|调出|拿出|我保存的|已保存|保存过的|受保护的?|credential|password|secret|API\s*Key|访问密钥|密码|口令|令牌|Token|私钥|恢复码|retrieve|get|show|find))re"},
        {"naturalLanguageExclusionPattern",
         R"re((?i)(排除|不包括|不要|剔除|除外|exclude|excluding|except)\s*([^，。；;\r\n]*))re"},
    }};

struct CompiledIntentPatterns {
  // Owns the expressions, while named holds plain pointers to them. The pointers stay good when
  // the struct is moved, since moving a unique_ptr does not move the object it owns.
  std::array<std::unique_ptr<RE2>, kIntentPatternCount> compiled;
  std::array<IntentPattern, kIntentPatternCount> named;
};

// Compiled on first use, not when the library is loaded: every process that links this
// package, most of which never parse a request, would otherwise pay for compiling them
// at its start. A pattern that does not compile ends the program at that first use,
// naming it (a test compiles them all).
const CompiledIntentPatterns& IntentPatterns() {
  // Initialisation of a function-local static runs once, even when several threads arrive
  // together; afterwards the table is read and not changed.
  static const CompiledIntentPatterns patterns = [] {
    CompiledIntentPatterns out;
    RE2::Options options;
    // RE2's own logging is off because the message below reports the error together with the
    // pattern's name.
    options.set_log_errors(false);
    for (size_t i = 0; i < kIntentPatternCount; ++i) {
      const IntentPatternSource& source = kIntentPatternSources[i];
      out.compiled[i] = std::make_unique<RE2>(source.expr, options);
      if (!out.compiled[i]->ok()) {
        std::fprintf(stderr, "knowledge intent pattern %.*s does not compile: %s\n",
                     static_cast<int>(source.name.size()), source.name.data(),
                     out.compiled[i]->error().c_str());
        std::abort();
      }
      out.named[i] = {source.name, out.compiled[i].get()};
    }
    return out;
  }();
  return patterns;
}

const RE2& IntentPatternAt(IntentPatternIndex i) {
  return *IntentPatterns().compiled[i];
}

// Whether each pattern matches one text, each searched at most once.
class IntentMatches {
 public:
  // Keeps a view, so the text must outlive this object. The memo has to be filled with -1 for "not
  // searched yet": the zeros it starts with would read as "searched, no match".
  explicit IntentMatches(std::string_view text) : text_(text) { memo_.fill(-1); }
  bool operator()(IntentPatternIndex i) {
    int8_t& m = memo_[i];
    if (m < 0) m = RE2::PartialMatch(text_, IntentPatternAt(i)) ? 1 : 0;
    return m == 1;
  }

 private:
  std::string_view text_;
  std::array<int8_t, kIntentPatternCount> memo_{};
};

// Decides whether the request concerns stored knowledge at all. An organise, audit or use verb is
// not enough by itself: "整理" alone is not addressed, "整理知识库" is, through the marker.
bool IntentAddressed(IntentMatches& m) {
  return m(kKnowledgeMarker) || m(kPastMaterial) || m(kFileImport) || m(kOrganizeRecent) || m(kSaveSecret) ||
         m(kRetrieveSecret) || m(kSendSecret);
}

// The characters both query cleaners trim from the ends.
constexpr std::string_view kIntentQueryTrimSet = "，。；;,.!?！？ ";
// Those an excluded term and the remaining text lose at the ends.
constexpr std::string_view kExclusionTrimSet = "，。；;,. ";

// The command words of a knowledge request, in priority order: at one position the
// first that begins there is taken, so the longer forms come before their parts.
constexpr std::array<std::string_view, 49> kKnowledgeQueryNoiseWords = {
    "@知识",  "/knowledge", "/知识",  "我的知识库里", "知识库里", "资料库里", "我的知识库",
    "知识库", "我的知识",   "资料库", "帮我",         "请",       "当前项目", "这个项目",
    "本项目", "以前",       "之前",   "过往",         "历史",     "把",       "所有",
    "全部",   "调用",       "使用",   "参考",         "读取",     "检索",     "查找",
    "搜索",   "查看",       "列出",   "展示",         "找出",     "给我",     "调出",
    "拿出",   "有没有",     "是否有", "导入",         "添加",     "上传",     "加载",
    "挂载",   "关联",       "绑定",   "相关的",       "相关",     "资料",     "文件"};

// The noise words by their first character, each list in priority order.
const std::unordered_map<char32_t, std::vector<std::string_view>>& NoiseWordsByFirstRune() {
  // Looking up by first character means a position is compared with a handful of words instead of
  // the whole list. Words are appended in list order, so for 我 the order stays "我的知识库里", "我的知识库",
  // "我的知识", and the longest form wins.
  static const auto byRune = [] {
    std::unordered_map<char32_t, std::vector<std::string_view>> out;
    for (std::string_view word : kKnowledgeQueryNoiseWords)
      out[strings::DecodeRune(word).rune].push_back(word);
    return out;
  }();
  return byRune;
}

// The white-space separated pieces of text joined by single blanks, trimmed of the
// query trim set.
std::string IntentCollapse(std::string_view text) {
  // Joining the fields first turns the runs of blanks left by removed words into single ones.
  const std::string joined = strings::Join(strings::Fields(text), " ");
  return std::string(strings::Trim(joined, kIntentQueryTrimSet));
}

// Reduces a request to its topic. A phrase such as "关于…的资料" gives the topic directly; otherwise
// the command words are blanked and the rest is kept. "帮我查找合同文件" loses 帮我, 查找 and 文件 and leaves
// "合同".
std::string CleanKnowledgeQueryOfValid(std::string_view text) {
  std::string topic;
  // The captured group is lazy and stops at the first closing word: "查找关于合同的资料" yields "合同". A
  // topic that is blank after trimming falls through to the word-by-word cleaning.
  if (RE2::PartialMatch(text, IntentPatternAt(kRelatedTopic), &topic)) {
    std::string trimmed = strings::Trimmed(topic);
    if (!trimmed.empty()) return trimmed;
  }
  const auto& byRune = NoiseWordsByFirstRune();
  std::string blanked;
  // Enough for the whole result, since a noise word is replaced by a single blank, which is
  // shorter than any of them.
  blanked.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    // Advancing by whole characters keeps a noise word from matching in the middle of a multi-byte
    // character.
    const strings::DecodedRune r = strings::DecodeRune(text, at);
    const std::string_view rest = text.substr(at);
    std::string_view taken;
    if (auto it = byRune.find(r.rune); it != byRune.end()) {
      for (std::string_view word : it->second) {
        if (rest.starts_with(word)) {
          taken = word;
          break;
        }
      }
    }
    if (!taken.empty()) {
      // A blank rather than nothing, so the words on both sides of a removed one do not run
      // together.
      blanked += ' ';
      at += taken.size();
    } else {
      blanked.append(rest.substr(0, r.size));
      at += r.size;
    }
  }
  std::string cleaned = IntentCollapse(blanked);
  // A request made up of command words, such as "查找资料", would leave nothing to search for, so the
  // text itself is returned, trimmed.
  if (cleaned.empty()) return strings::Trimmed(text);
  return cleaned;
}

// Blanks command and secret words, so "找出我保存的邮箱密码" becomes "邮箱". Unlike the knowledge cleaner it
// has no fallback and may return an empty query.
std::string CleanProtectedQueryOfValid(std::string_view text) {
  std::string blanked(text);
  RE2::GlobalReplace(&blanked, IntentPatternAt(kProtectedQueryNoise), " ");
  return IntentCollapse(blanked);
}

// Cuts each exclusion phrase out of the text and collects what it names. "查找合同，排除草稿；按日期" gives the
// term "草稿" and leaves "查找合同， ；按日期": a phrase runs up to the next ，。；; or line end, and that
// separator stays behind.
NaturalLanguageExclusions SplitExclusionsOfValid(std::string_view text) {
  const RE2& pattern = IntentPatternAt(kSplitExclusions);
  NaturalLanguageExclusions out;
  std::vector<std::string> terms;
  std::string remaining;
  remaining.reserve(text.size());
  size_t at = 0;
  re2::StringPiece match[3];
  // The search is given the whole text with a start offset, so the match pointers can be turned
  // into positions by subtracting text.data(). A match contains at least its keyword, so the loop
  // moves forward each time.
  while (at < text.size() && pattern.Match(text, at, text.size(), RE2::UNANCHORED, match, 3)) {
    const size_t start = static_cast<size_t>(match[0].data() - text.data());
    remaining.append(text.substr(at, start - at));
    remaining += ' ';
    const std::string_view phrase_rest(match[2].data(), match[2].size());
    std::string_view term = strings::Trim(strings::TrimSpace(phrase_rest), kExclusionTrimSet);
    // A keyword with nothing after it adds no term but is still cut from the remaining text.
    if (!term.empty()) terms.emplace_back(term);
    at = start + match[0].size();
  }
  // Keeps the tail after the last match, or the whole text when there was none.
  if (at < text.size()) remaining.append(text.substr(at));
  out.remaining = std::string(strings::Trim(strings::TrimSpace(remaining), kExclusionTrimSet));
  out.terms = uniqueStrings(terms);
  return out;
}

// Sets the action and the fields the action table gives it.
void ChooseIntentAction(KnowledgeIntentPlan& plan, std::string_view action, bool sync) {
  plan.action = std::string(action);
  if (action == kIntentSendProtected) {
    plan.explanation = i18n::text::kStoredIntentProtectedSend.zh;
    plan.model_call_expected = true;
    plan.sensitive_operation = "send";
  } else if (action == kIntentRetrieveProtected) {
    plan.explanation = i18n::text::kStoredIntentProtectedFind.zh;
    plan.sensitive_operation = "retrieve";
  } else if (action == kIntentSaveProtected) {
    plan.explanation = i18n::text::kStoredIntentProtectedSave.zh;
    plan.sensitive_operation = "save";
  } else if (action == kIntentCaptureConversation) {
    // Sync is taken over for conversation capture and for no other action; elsewhere a request for
    // continuous sync leaves the plan's field as it was.
    plan.continuous_sync = sync;
    plan.explanation =
        sync ? i18n::text::kStoredIntentSaveSynced.zh : i18n::text::kStoredIntentSaveSnapshot.zh;
  } else if (action == kIntentAIOrganizeKnowledge) {
    plan.explanation = i18n::text::kStoredIntentDeepOrganise.zh;
    plan.model_call_expected = true;
    plan.recall = std::string(kRecallExhaustive);
  } else if (action == kIntentAuditKnowledge) {
    plan.explanation = i18n::text::kStoredIntentAudit.zh;
    plan.scope = std::string(kScopeAllKnowledge);
    plan.recall = std::string(kRecallExhaustive);
  } else if (action == kIntentImportExternal) {
    plan.explanation = i18n::text::kStoredIntentImport.zh;
  } else if (action == kIntentAttachSetToProject) {
    plan.explanation = i18n::text::kStoredIntentAttach.zh;
  } else if (action == kIntentSearchOnly) {
    plan.explanation = i18n::text::kStoredIntentSearchOnly.zh;
  } else if (action == kIntentUseThisTurn) {
    plan.explanation = i18n::text::kStoredIntentUseThisTurn.zh;
  }
}

// One table serves both the JSON record and the wire record, so a renamed or added field changes
// both. The two term lists and sensitiveOperation are left out when empty; the other fields are
// not marked that way.
constexpr auto kKnowledgeIntentPlanFields = json::Fields(
    json::Field{"action", &KnowledgeIntentPlan::action}, json::Field{"scope", &KnowledgeIntentPlan::scope},
    json::Field{"recall", &KnowledgeIntentPlan::recall},
    json::Field{"cleanQuery", &KnowledgeIntentPlan::clean_query},
    json::Field{"includeTerms", &KnowledgeIntentPlan::include_terms, json::Omit::kEmpty},
    json::Field{"excludeTerms", &KnowledgeIntentPlan::exclude_terms, json::Omit::kEmpty},
    json::Field{"explanation", &KnowledgeIntentPlan::explanation},
    json::Field{"continuousSync", &KnowledgeIntentPlan::continuous_sync},
    json::Field{"modelCallExpected", &KnowledgeIntentPlan::model_call_expected},
    json::Field{"sensitiveOperation", &KnowledgeIntentPlan::sensitive_operation, json::Omit::kEmpty});

}  // namespace

KESTRUNE_JSON_RECORD(KnowledgeIntentPlan, kKnowledgeIntentPlanFields, "KnowledgeIntentPlan")
KESTRUNE_WIRE_RECORD(KnowledgeIntentPlan, kKnowledgeIntentPlanFields, "KnowledgeIntentPlan");

// The span points into the static table, so it stays valid while the program runs. Calling this
// compiles the whole set if that has not happened yet.
std::span<const IntentPattern> knowledgeIntentPatterns() {
  return IntentPatterns().named;
}

// Valid text comes back unchanged. Otherwise each byte that cannot be decoded is replaced by the
// error rune, one for one, so the result can be longer than the input and offsets into it do not
// fit the original.
std::string validRequestText(std::string_view text) {
  if (strings::ValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (size_t at = 0; at < text.size();) {
    const strings::DecodedRune r = strings::DecodeRune(text, at);
    // Both conditions are needed: an error rune properly written in the text decodes to the same
    // value but with its full size, and is copied as it stands.
    if (r.rune == strings::kRuneError && r.size == 1) {
      strings::AppendRune(out, strings::kRuneError);
    } else {
      out.append(text.substr(at, r.size));
    }
    at += r.size;
  }
  return out;
}

// Uses the same gate as ParseKnowledgeIntent but without its checks for negation and feature talk.
// "不要搜索知识库" therefore returns true here, although parsing it stops before an action is chosen.
bool requestsKnowledgeContext(std::string_view text) {
  const std::string valid = validRequestText(text);
  IntentMatches m(valid);
  return IntentAddressed(m);
}

// The public cleaners repair their input on each call; ParseKnowledgeIntent uses the inner forms
// directly, because it has repaired the request once already.
std::string cleanKnowledgeIntentQuery(std::string_view text) {
  return CleanKnowledgeQueryOfValid(validRequestText(text));
}

std::string cleanProtectedIntentQuery(std::string_view text) {
  return CleanProtectedQueryOfValid(validRequestText(text));
}

NaturalLanguageExclusions splitNaturalLanguageExclusions(std::string_view text) {
  return SplitExclusionsOfValid(validRequestText(text));
}

// The order matters: early returns for negated requests and feature talk, then the flags, then
// scope and recall, then the query, and the action last, since one of the actions depends on the
// recall settled before it.
KnowledgeIntentPlan ParseKnowledgeIntent(std::string_view request, bool knowledge_project) {
  const std::string valid = validRequestText(request);
  const std::string_view text = strings::TrimSpace(valid);
  KnowledgeIntentPlan plan;
  // The full trimmed request is the starting query. It is what the plan carries on the early
  // returns and for a request that is not addressed to knowledge.
  plan.clean_query = std::string(text);
  IntentMatches m(text);
  // Outside a knowledge project there is no narrower scope to stay in, so the scope covers all
  // knowledge without asking the pattern.
  const bool all_knowledge = !knowledge_project || m(kGlobalScope);
  if (all_knowledge) plan.scope = std::string(kScopeAllKnowledge);
  // A request not to do something is never acted on.
  if (m(kNegatedKnowledge) || m(kNegatedSecret)) return plan;
  // Talk about the knowledge or secret features themselves, unless it opens with a
  // request to retrieve.
  if ((m(kKnowledgeFeatureTalk) || m(kSecretFeatureTalk)) && !m(kLeadingRetrievalVerb)) return plan;

  const bool addressed = IntentAddressed(m);
  const bool past = m(kPastMaterial);
  const bool files = m(kFileImport);
  const bool retrieve = m(kRetrieveSecret);
  const bool send = m(kSendSecret);
  // Saving gives way to retrieving and sending: "保存密码并发给模型" matches both the save and the send
  // pattern and counts as send.
  const bool save = !retrieve && !send && m(kSaveSecret) && m(kSecretWord);
  // Worked out before audit because the AI pattern also covers audit verbs: "用AI审计知识库" is an
  // organise request, while plain "审计知识库" is an audit.
  const bool organise = addressed && (m(kOrganizeVerb) || m(kAiOrganize) || m(kOrganizeRecent));
  const bool audit = addressed && !organise && m(kAuditVerb);
  const bool capture = addressed && m(kCaptureConversation);
  // A file import that mentions earlier material is not a plain import. "导入以前的文件" matches both
  // patterns, so it goes on to the recall test and ends as attaching a set to the project.
  const bool import_only = files && !past;

  if (past) plan.scope = std::string(kScopeAllKnowledge);
  // For a plain import, words like 全部 describe the files to bring in, so they do not raise the
  // recall.
  if (addressed && !import_only && m(kExhaustiveRecall)) plan.recall = std::string(kRecallExhaustive);
  if (audit) {
    plan.scope = std::string(kScopeAllKnowledge);
    plan.recall = std::string(kRecallExhaustive);
  }
  if (organise) {
    // Organising stays within the project even when it asks for earlier material.
    plan.recall = std::string(kRecallExhaustive);
    // Has to follow the step for past material, which would otherwise leave the wider scope in
    // place.
    plan.scope = std::string(all_knowledge ? kScopeAllKnowledge : kScopeCurrentProject);
  }

  // Exclusions are split off before cleaning, so an excluded term does not end up in the knowledge
  // query. The terms are recorded even when the request turns out not to be addressed.
  NaturalLanguageExclusions split = SplitExclusionsOfValid(text);
  plan.exclude_terms = std::move(split.terms);
  // Cutting an exclusion can leave a dangling conjunction: "查找知识库合同，但不要草稿" becomes "查找知识库合同，但".
  // Removing it lets the cleaner return "合同".
  RE2::GlobalReplace(&split.remaining, IntentPatternAt(kTrailingConjunction), "");
  // A view into split.remaining, so that string must not change while the view is in use.
  const std::string_view remaining = strings::TrimSpace(split.remaining);
  if (addressed) plan.clean_query = CleanKnowledgeQueryOfValid(remaining);
  // Starts again from the full text, replacing the query the knowledge cleaner has just produced.
  if (retrieve) plan.clean_query = CleanProtectedQueryOfValid(text);
  // These requests carry no search topic, so the query is emptied last, after both cleaners have
  // had their turn.
  if (audit || organise || capture || save || send) plan.clean_query.clear();
  if (!addressed) return plan;

  std::string_view action = kIntentNone;
  // The first matching branch wins, with requests about secrets ahead of the rest, so a sentence
  // that matches several kinds still gets one action.
  if (send) {
    action = kIntentSendProtected;
  } else if (retrieve) {
    action = kIntentRetrieveProtected;
  } else if (save) {
    action = kIntentSaveProtected;
  } else if (capture) {
    action = kIntentCaptureConversation;
  } else if (organise) {
    action = kIntentAIOrganizeKnowledge;
  } else if (audit) {
    action = kIntentAuditKnowledge;
  } else if (import_only) {
    // Attaching needs all three signs: an attach verb, earlier material and exhaustive recall.
    // Without one of them the request is tried as a search or as use in this turn.
    action = kIntentImportExternal;
  } else if (m(kAttachVerb) && past && plan.recall == kRecallExhaustive) {
    action = kIntentAttachSetToProject;
  } else if (m(kSearchOnly)) {
    // Tested before the use verbs because their words overlap: "只搜索知识库" contains 搜索 as well and
    // must stay a plain search. An addressed request that matches neither, such as "知识库" alone,
    // keeps kIntentNone.
    action = kIntentSearchOnly;
  } else if (m(kUseVerb)) {
    action = kIntentUseThisTurn;
  }
  ChooseIntentAction(plan, action, m(kContinuousSync));
  return plan;
}

}  // namespace kestrune::knowledge::capture
