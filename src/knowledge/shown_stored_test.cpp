// The library's stored fixed texts as a person reads them, in each language: a whole
// text that is one of them, the placeholders inside a longer text, and anything the
// user or the model wrote, which stays as written.
#include "knowledge/shown_stored.h"

#include <gtest/gtest.h>

#include <string>

#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::knowledge {
namespace {

struct ShownStoredCase {
  std::string stored;
  std::string en, zh, tw;
};

void ExpectShownInEveryLanguage(const ShownStoredCase& c, std::string (*show)(const std::string&)) {
  const struct {
    const i18n::Messages& language;
    const std::string& want;
  } languages[] = {
      {i18n::English(), c.en}, {i18n::SimplifiedChinese(), c.zh}, {i18n::TraditionalChinese(), c.tw}};
  for (const auto& l : languages) {
    i18n::testing::ScopedInterface in(l.language);
    EXPECT_EQ(show(c.stored), l.want) << c.stored;
  }
}

TEST(ShownStored, AWholeFixedTextReadsInTheInterfacesLanguageAndAnyOtherAsWritten) {
  const ShownStoredCase cases[] = {
      {"没有匹配的有效授权", "No grant you gave allows it", "没有匹配的有效授权", "沒有符合的有效授權"},
      {"内容", "— content:", "内容", "內容"},
      {"合并后的知识", "Merged knowledge", "合并后的知识", "合併後的知識"},
      // The predicates of the claims the library makes from a source and from an edit.
      {"原文陈述", "— in the source:", "原文陈述", "原文陳述"},
      {"用户陈述", "— in your words:", "用户陈述", "使用者陳述"},
      // A search's reason, in whatever language it was found.
      {"标题直接匹配", "title matches", "标题直接匹配", "標題直接匹配"},
      {"words in the text match", "words in the text match", "正文关键词匹配", "正文關鍵字匹配"},
      // Written in one language, read in another.
      {"Kestrune organised it into usable knowledge", "Kestrune organised it into usable knowledge",
       "Kestrune 已整理为可用知识", "Kestrune 已整理為可用知識"},
      {"已裁決", "已裁決", "已裁決", "已裁決"},
      // Only the whole text: one that holds a fixed text among other words is the writer's.
      {"内容 of the harbour", "内容 of the harbour", "内容 of the harbour", "内容 of the harbour"},
      {" 内容", " 内容", " 内容", " 内容"},
      // The English form of a text the store keeps only in Chinese is a person's words.
      {"Merged knowledge", "Merged knowledge", "Merged knowledge", "Merged knowledge"},
      {"", "", "", ""},
  };
  for (const ShownStoredCase& c : cases)
    ExpectShownInEveryLanguage(c, [](const std::string& s) { return std::string(ShownStoredText(s)); });
}

TEST(ShownStored, EveryPlaceholderInsideATextReadsInTheInterfacesLanguage) {
  const ShownStoredCase cases[] = {
      {"key: [受保护内容] and [受保护内容].", "key: [protected content] and [protected content].",
       "key: [受保护内容] and [受保护内容].", "key: [受保護內容] and [受保護內容]."},
      {"[来源文本不可用；原始资产已安全保留]",
       "[The source's text cannot be read; the original file is kept safe]",
       "[来源文本不可用；原始资产已安全保留]", "[來源文字無法使用；原始資產已安全保留]"},
      {"[受保护内容][受保护内容]", "[protected content][protected content]", "[受保护内容][受保护内容]",
       "[受保護內容][受保護內容]"},
      // A reference to a protected item names it by id: kept for what reads it back.
      {"[受保护内容:pk-1]", "[受保护内容:pk-1]", "[受保护内容:pk-1]", "[受保护内容:pk-1]"},
      {"受保护内容", "受保护内容", "受保护内容", "受保护内容"},
      {"plain words", "plain words", "plain words", "plain words"},
  };
  for (const ShownStoredCase& c : cases)
    ExpectShownInEveryLanguage(c, [](const std::string& s) { return ShownStoredPlaceholders(s); });
}

TEST(ShownStored, AFilledFormatIsFilledAgainInTheInterfacesLanguageWithItsValues) {
  const ShownStoredCase cases[] = {
      {"Restored the content of revision 12", "Restored the content of revision 12", "恢复第 12 版内容",
       "還原第 12 版內容"},
      {"恢复第 3 版内容", "Restored the content of revision 3", "恢复第 3 版内容", "還原第 3 版內容"},
      {"知识健康检查完成：80 分，2 项需要关注",
       "Knowledge health check finished: score 80, 2 items need attention",
       "知识健康检查完成：80 分，2 项需要关注", "知識健康檢查完成：80 分，2 項需要關注"},
      {"Your edit: 港口：时刻", "Your edit: 港口：时刻", "用户编辑：港口：时刻", "使用者編輯：港口：时刻"},
      // Not the format filled in: a number where none is, words around it, a value missing.
      {"Restored the content of revision x", "Restored the content of revision x",
       "Restored the content of revision x", "Restored the content of revision x"},
      {"revision 1 and more", "revision 1 and more", "revision 1 and more", "revision 1 and more"},
      {"Restored the content of revision 1 and more", "Restored the content of revision 1 and more",
       "Restored the content of revision 1 and more", "Restored the content of revision 1 and more"},
      {"恢复第  版内容", "恢复第  版内容", "恢复第  版内容", "恢复第  版内容"},
      {"Your edit: ", "Your edit: ", "Your edit: ", "Your edit: "},
      // A hit's reasons joined in a receipt, joined again in the interface's language.
      {"标题直接匹配、正文关键词匹配、属于当前项目", "title matches, words in the text match, belongs to this project",
       "标题直接匹配、正文关键词匹配、属于当前项目", "標題直接匹配、正文關鍵字匹配、屬於目前專案"},
      {"title matches, close in topic", "title matches, close in topic", "标题直接匹配、主题语义接近",
       "標題直接匹配、主題語義接近"},
      // Only when every part is one of the reasons.
      {"标题直接匹配、港口", "标题直接匹配、港口", "标题直接匹配、港口", "标题直接匹配、港口"},
      {"title matches, ", "title matches, ", "title matches, ", "title matches, "},
      {"、", "、", "、", "、"},
  };
  for (const ShownStoredCase& c : cases)
    ExpectShownInEveryLanguage(c, [](const std::string& s) { return ShownStoredFormatted(s).value_or(s); });
}

// The library's refusals read in the interface's language with their values, a
// refusal they wrap said too, a caller's own words in front kept; English is the
// library's own bytes, which its callers compare. Texts no refusal makes, and ones
// only close to one, stay as they came.
TEST(ShownStored, ARefusalReadsInTheInterfacesLanguageWithWhatItWraps) {
  const ShownStoredCase cases[] = {
      {"knowledge object not found", "knowledge object not found", "找不到这条知识", "找不到這筆知識"},
      {"deletion job deletion-1 is not verified and cannot be deleted",
       "deletion job deletion-1 is not verified and cannot be deleted",
       "删除任务 deletion-1 尚未完成验证，不能删除", "刪除工作 deletion-1 尚未完成驗證，無法刪除"},
      {"knowledge identifier \"../x\" contains unsafe characters",
       "knowledge identifier \"../x\" contains unsafe characters", "知识标识 \"../x\" 含有不安全的字符",
       "知識識別碼 \"../x\" 含有不安全的字元"},
      {"knowledge object page-1 changed since compilation; rollback requires review",
       "knowledge object page-1 changed since compilation; rollback requires review",
       "知识对象 page-1 在这次整理之后被更改过；撤回需要人工审阅",
       "知識物件 page-1 在這次整理之後被變更過；撤回需要人工審閱"},
      // Wrapped twice: each layer is a refusal of the library.
      {"knowledge commit violates invariant: claim_conflict/c1 references missing knowledge_claim/k2",
       "knowledge commit violates invariant: claim_conflict/c1 references missing knowledge_claim/k2",
       "知识提交违反一致性规则：claim_conflict/c1 引用的 knowledge_claim/k2 已不存在",
       "知識提交違反一致性規則：claim_conflict/c1 引用的 knowledge_claim/k2 已不存在"},
      {"deletion job/d1 (planned): knowledge search projection is unavailable",
       "deletion job/d1 (planned): knowledge search projection is unavailable",
       "删除任务 d1（已计划移除）：知识搜索索引不可用", "刪除工作 d1（已規劃移除）：知識搜尋索引無法使用"},
      // A job's phase is said in the library page's words; one this program does not
      // know stays as it came.
      {"deletion job/d1 (payload_purged): knowledge object not found",
       "deletion job/d1 (payload_purged): knowledge object not found",
       "删除任务 d1（内容已移除）：找不到这条知识", "刪除工作 d1（內容已移除）：找不到這筆知識"},
      {"deletion job/d1 (committed): disk quota exceeded", "deletion job/d1 (committed): disk quota exceeded",
       "删除任务 d1（已移除，尚未验证）：超出磁盘配额",
       "刪除工作 d1（已移除，尚未驗證）：超出磁碟配額"},
      {"deletion job/d1 (paused): knowledge object not found",
       "deletion job/d1 (paused): knowledge object not found", "删除任务 d1（paused）：找不到这条知识",
       "刪除工作 d1（paused）：找不到這筆知識"},
      // A commit the disk refused: the store's step said, the system's words at the end too.
      {"knowledge sync commits: fsync /s/commits: input/output error",
       "knowledge sync commits: fsync /s/commits: input/output error",
       "无法把知识库的提交写入磁盘：fsync /s/commits: 输入/输出错误",
       "無法把知識庫的提交寫入磁碟：fsync /s/commits: 輸入/輸出錯誤"},
      {"knowledge commit persisted but HEAD update failed; retry operation op-1: open /s/HEAD: read-only file system",
       "knowledge commit persisted but HEAD update failed; retry operation op-1: open /s/HEAD: read-only file system",
       "知识提交已保存，但无法更新 HEAD；请重试操作 op-1：open /s/HEAD: 只读文件系统",
       "知識提交已儲存，但無法更新 HEAD；請重試操作 op-1：open /s/HEAD: 唯讀檔案系統"},
      {"knowledge write object ab12: knowledge create directory /s/objects/ab: mkdir /s/objects/ab: no space left on device",
       "knowledge write object ab12: knowledge create directory /s/objects/ab: mkdir /s/objects/ab: no space left on device",
       "无法写入知识对象 ab12：无法创建知识库文件夹 /s/objects/ab：mkdir /s/objects/ab: 设备上没有空间",
       "無法寫入知識物件 ab12：無法建立知識庫資料夾 /s/objects/ab：mkdir /s/objects/ab: 裝置上已無空間"},
      // A caller's words in front stay; the library's refusal after them is said.
      {"Orvel Knowledge migration unavailable: knowledge object precondition failed",
       "Orvel Knowledge migration unavailable: knowledge object precondition failed",
       "Orvel Knowledge migration unavailable: 知识对象已被其他操作修改",
       "Orvel Knowledge migration unavailable: 知識物件已被其他操作修改"},
      // The record the library names by its id before a refusal is the one just
      // made; in another language the refusal is said alone.
      {"knowledge_set/set-1: knowledge set requires a name and query, pinned knowledge, or source",
       "knowledge_set/set-1: knowledge set requires a name and query, pinned knowledge, or source",
       "知识集需要名称和查询条件、固定的知识或来源", "知識集需要名稱和查詢條件、釘選的知識或來源"},
      {"knowledge_set/set-1: disk quota exceeded", "knowledge_set/set-1: disk quota exceeded",
       "knowledge_set/set-1: disk quota exceeded", "knowledge_set/set-1: disk quota exceeded"},
      // A refusal wrapping the system's text of an errno says that too.
      {"knowledge set set-1: disk quota exceeded", "knowledge set set-1: disk quota exceeded",
       "知识集 set-1：超出磁盘配额", "知識集 set-1：超出磁碟配額"},
      // A set that is not ready names its state in words; one this program does not
      // know stays as it came.
      {"knowledge set/set-1 is stale; wait for background organization to complete",
       "knowledge set/set-1 is stale; wait for background organization to complete",
       "知识集 set-1 尚未就绪（已过时）；请等待后台整理完成",
       "知識集 set-1 尚未就緒（已過時）；請等待背景整理完成"},
      {"knowledge set/set-1 is queued; wait for background organization to complete",
       "knowledge set/set-1 is queued; wait for background organization to complete",
       "知识集 set-1 尚未就绪（等待汇集）；请等待后台整理完成",
       "知識集 set-1 尚未就緒（等待彙集）；請等待背景整理完成"},
      {"knowledge set/set-1 is running; wait for background organization to complete",
       "knowledge set/set-1 is running; wait for background organization to complete",
       "知识集 set-1 尚未就绪（正在汇集）；请等待后台整理完成",
       "知識集 set-1 尚未就緒（正在彙集）；請等待背景整理完成"},
      {"knowledge set/set-1 is failed; wait for background organization to complete",
       "knowledge set/set-1 is failed; wait for background organization to complete",
       "知识集 set-1 尚未就绪（汇集失败）；请等待后台整理完成",
       "知識集 set-1 尚未就緒（彙集失敗）；請等待背景整理完成"},
      {"knowledge set/stale is cancelled; wait for background organization to complete",
       "knowledge set/stale is cancelled; wait for background organization to complete",
       "知识集 stale 尚未就绪（汇集已停止）；请等待后台整理完成",
       "知識集 stale 尚未就緒（彙集已停止）；請等待背景整理完成"},
      {"knowledge set/set-1 is paused; wait for background organization to complete",
       "knowledge set/set-1 is paused; wait for background organization to complete",
       "知识集 set-1 尚未就绪（paused）；请等待后台整理完成",
       "知識集 set-1 尚未就緒（paused）；請等待背景整理完成"},
      // A store a damage found on opening made read-only: the damage, nested as the
      // store builds it, said whole; an errno after a file's operation said too, the
      // operation's own words and path kept.
      {"knowledge store is read-only: knowledge store is corrupt: commit 3 object: knowledge store is corrupt: object "
       "ab12 failed verification",
       "knowledge store is read-only: knowledge store is corrupt: commit 3 object: knowledge store is corrupt: object "
       "ab12 failed verification",
       "知识库是只读的：知识库已损坏：第 3 次提交的对象：知识库已损坏：对象 ab12 未通过校验",
       "知識庫是唯讀的：知識庫已損壞：第 3 次提交的物件：知識庫已損壞：物件 ab12 未通過校驗"},
      {"knowledge store is corrupt: commit 4: knowledge read object ab12: open /s/objects/ab/ab12: permission denied",
       "knowledge store is corrupt: commit 4: knowledge read object ab12: open /s/objects/ab/ab12: permission denied",
       "知识库已损坏：第 4 次提交：无法读取知识对象 ab12：open /s/objects/ab/ab12: 权限不够",
       "知識庫已損壞：第 4 次提交：無法讀取知識物件 ab12：open /s/objects/ab/ab12: 權限不足"},
      {"knowledge store is corrupt: invalid chain at commit 2", "knowledge store is corrupt: invalid chain at commit 2",
       "知识库已损坏：第 2 次提交与之前的提交接不上", "知識庫已損壞：第 2 次提交與之前的提交接不上"},
      {"knowledge store is corrupt: commit sequence gap before 7",
       "knowledge store is corrupt: commit sequence gap before 7", "知识库已损坏：第 7 次提交之前缺少提交",
       "知識庫已損壞：第 7 次提交之前缺少提交"},
      // A store that cannot be opened at all.
      {"knowledge directory is unsafe: /s/knowledge/v1", "knowledge directory is unsafe: /s/knowledge/v1",
       "知识库文件夹不安全：/s/knowledge/v1", "知識庫資料夾不安全：/s/knowledge/v1"},
      {"knowledge inspect directory /s/knowledge/v1: permission denied",
       "knowledge inspect directory /s/knowledge/v1: permission denied", "无法检查知识库文件夹 /s/knowledge/v1：权限不够",
       "無法檢查知識庫資料夾 /s/knowledge/v1：權限不足"},
      {"invalid knowledge HEAD", "invalid knowledge HEAD", "知识库的 HEAD 文件无效", "知識庫的 HEAD 檔案無效"},
      {"knowledge commit violates invariant: immutable snapshot/s1 cannot be rewritten",
       "knowledge commit violates invariant: immutable snapshot/s1 cannot be rewritten",
       "知识提交违反一致性规则：snapshot/s1 不可更改，不能重写", "知識提交違反一致性規則：snapshot/s1 不可變更，無法重寫"},
      // A backup the library would not restore.
      {"knowledge backup conflicts with a local object; restore was stopped without overwriting",
       "knowledge backup conflicts with a local object; restore was stopped without overwriting",
       "知识备份与本机的对象冲突；恢复已停止，没有覆盖任何内容", "知識備份與本機的物件衝突；還原已停止，沒有覆寫任何內容"},
      {"knowledge backup checksum does not match its contents", "knowledge backup checksum does not match its contents",
       "知识备份的校验和与内容不符", "知識備份的校驗和與內容不符"},
      // A search or a set's evaluation that met a commit, which the person may retry.
      {"knowledge corpus changed while searching; retry against one stable watermark",
       "knowledge corpus changed while searching; retry against one stable watermark", "搜索期间知识发生了变化；请再试一次",
       "搜尋期間知識發生了變化；請再試一次"},
      {"knowledge changed during full-coverage evaluation; retry to obtain one stable watermark",
       "knowledge changed during full-coverage evaluation; retry to obtain one stable watermark",
       "汇集知识集期间知识发生了变化；请再试一次", "彙集知識集期間知識發生了變化；請再試一次"},
      // The claims' verdicts the library refuses while their scopes overlap or one
      // ends before it begins.
      {"both claims require explicit non-overlapping project, qualifier, or time scopes",
       "both claims require explicit non-overlapping project, qualifier, or time scopes",
       "两条陈述都需要明确且互不重叠的项目、限定条件或时间范围", "兩則陳述都需要明確且互不重疊的專案、限定條件或時間範圍"},
      {"claim scope amendment has validTo before validFrom", "claim scope amendment has validTo before validFrom",
       "陈述的“有效至”早于“生效自”", "陳述的「有效至」早於「生效自」"},
      // An alias rule the person writes, a merge, a wiki page read, and a prepared
      // context sent, each refused with its values; a policy's stored reason said too.
      {"alias \"pier\" is already governed by \"harbour\"; resolve the conflict before reassigning it",
       "alias \"pier\" is already governed by \"harbour\"; resolve the conflict before reassigning it",
       "别名 \"pier\" 已归属于 \"harbour\"；请先解决冲突再重新指定",
       "別名 \"pier\" 已歸屬於 \"harbour\"；請先解決衝突再重新指定"},
      {"alias rule requires a canonical term and at least one distinct alias",
       "alias rule requires a canonical term and at least one distinct alias",
       "别名规则需要一个标准词和至少一个与它不同的别名", "別名規則需要一個標準詞和至少一個與它不同的別名"},
      {"merged conflict resolution requires mergedBody", "merged conflict resolution requires mergedBody",
       "合并冲突的知识时需要填写合并后的内容", "合併衝突的知識時需要填寫合併後的內容"},
      {"knowledge object item-1 is behind an active deletion barrier",
       "knowledge object item-1 is behind an active deletion barrier", "知识对象 item-1 正在删除中，暂时不能使用",
       "知識物件 item-1 正在刪除中，暫時無法使用"},
      {"Wiki page wiki-1 is not authorized for reading", "Wiki page wiki-1 is not authorized for reading",
       "Wiki 页面 wiki-1 的来源未授权读取", "Wiki 頁面 wiki-1 的來源未授權讀取"},
      {"Wiki page wiki-1 is backed by unreliable extracted PDF text",
       "Wiki page wiki-1 is backed by unreliable extracted PDF text", "Wiki 页面 wiki-1 依据的 PDF 提取文本不可靠",
       "Wiki 頁面 wiki-1 依據的 PDF 擷取文字不可靠"},
      {"knowledge context send denied: 来源已停止使用或不可读取",
       "knowledge context send denied: A source is no longer used or cannot be read", "知识上下文未获准发送：来源已停止使用或不可读取",
       "知識上下文未獲准傳送：來源已停止使用或無法讀取"},
      {"knowledge context submission denied at dispatch barrier: 对象处于删除屏障中",
       "knowledge context submission denied at dispatch barrier: An item it names is being deleted",
       "知识上下文在发送前的检查中被拒绝：对象处于删除屏障中", "知識上下文在傳送前的檢查中被拒絕：物件處於刪除屏障中"},
      {"knowledge context send denied: the network is down", "knowledge context send denied: the network is down",
       "知识上下文未获准发送：the network is down", "知識上下文未獲准傳送：the network is down"},
      // A value the library does not know, named as it came.
      {"unsupported conflict resolution \"overwrite\"", "unsupported conflict resolution \"overwrite\"",
       "不支持的冲突处理方式 \"overwrite\"", "不支援的衝突處理方式 \"overwrite\""},
      {"unsupported claim conflict resolution \"merge\"", "unsupported claim conflict resolution \"merge\"",
       "不支持的陈述冲突处理方式 \"merge\"", "不支援的陳述衝突處理方式 \"merge\""},
      {"unsupported knowledge lifecycle \"\"", "unsupported knowledge lifecycle \"\"", "不支持的知识状态 \"\"",
       "不支援的知識狀態 \"\""},
      {"unsupported wiki lifecycle \" active\"", "unsupported wiki lifecycle \" active\"",
       "不支持的 Wiki 页面状态 \" active\"", "不支援的 Wiki 頁面狀態 \" active\""},
      // A capture refused.
      {"knowledge capture requires non-empty content", "knowledge capture requires non-empty content",
       "要加入知识的内容是空的", "要加入知識的內容是空的"},
      {"knowledge capture is blocked by an active deletion barrier",
       "knowledge capture is blocked by an active deletion barrier", "一项正在进行的删除暂时阻止了加入知识",
       "一項正在進行的刪除暫時阻止了加入知識"},
      // A page edit refused, and one restored from another page's revision.
      {"wiki update requires pageId, title, and body", "wiki update requires pageId, title, and body",
       "保存 Wiki 页面需要页面、标题和正文", "儲存 Wiki 頁面需要頁面、標題和內文"},
      {"wiki edit contains protected content; save the secret in protected knowledge instead",
       "wiki edit contains protected content; save the secret in protected knowledge instead",
       "这次编辑包含受保护内容；请改为把秘密保存到受保护知识中", "這次編輯包含受保護內容；請改為把秘密儲存到受保護知識中"},
      {"another Wiki already uses this title; merge or rename it explicitly",
       "another Wiki already uses this title; merge or rename it explicitly",
       "另一个 Wiki 页面已在使用这个标题；请明确合并或改名", "另一個 Wiki 頁面已在使用這個標題；請明確合併或改名"},
      {"revision does not belong to wiki page", "revision does not belong to wiki page",
       "这个修订版本不属于该 Wiki 页面", "這個修訂版本不屬於該 Wiki 頁面"},
      // An edit that landed unread is known to the page by its kind and said in the
      // page's own words; these are never shown to a person.
      {"wiki edit was committed; reload the page", "wiki edit was committed; reload the page",
       "wiki edit was committed; reload the page", "wiki edit was committed; reload the page"},
      {"search index file is busy", "search index file is busy", "search index file is busy",
       "search index file is busy"},
      {"knowledge object not found.", "knowledge object not found.", "knowledge object not found.",
       "knowledge object not found."},
      {"knowledge intent is not search-only", "knowledge intent is not search-only",
       "knowledge intent is not search-only",
       "knowledge intent is not search-only"},  // the page knows it by these bytes
      {"", "", "", ""},
  };
  for (const ShownStoredCase& c : cases)
    ExpectShownInEveryLanguage(c, [](const std::string& s) { return ShownStoredRefusal(s).value_or(s); });
  i18n::testing::ScopedInterface english(i18n::English());
  EXPECT_FALSE(ShownStoredRefusal("knowledge object not found")) << "nothing to change in English";
  // A text built to nest without end is said as far as the bound and returns.
  std::string nested = "knowledge object not found";
  for (int i = 0; i < 200; ++i) nested = "knowledge set s: " + nested;
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  auto shown = ShownStoredRefusal(nested);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->starts_with("知识集 s：知识集 s：")) << shown->substr(0, 80);
}
}  // namespace
}  // namespace kestrune::knowledge
