// What the sign-in says when the service ended the account's session, in the same
// words the back end has for it.
import type { Catalogue } from "./settings/words";

export const ACCOUNT_WORDS: Catalogue = {
  "You are signed out; sign in again.": ["登录状态已失效，请重新登录。", "登入狀態已失效，請重新登入。"],
};
