// The knowledge library whose store could not open: what a person does next, in the
// desktop languages; merged into the table of settings/words.ts, which kt() reads.
import type { Catalogue } from "./settings/words";

export const LIBRARY_UNOPENED_WORDS: Catalogue = {
  "Asking again will not help: Kestrune keeps this failure until it is started again. Put right what is named above, then quit Kestrune and start it again.": [
    "再次尝试无济于事：Kestrune 在重新启动前会一直保留这个错误。请先解决上面提到的问题，然后退出并重新启动 Kestrune。",
    "再次嘗試無濟於事：Kestrune 在重新啟動前會一直保留這個錯誤。請先解決上面提到的問題，然後結束並重新啟動 Kestrune。",
  ],
};
