// The workbench's conversation texts in the desktop languages; merged into the table of
// settings/words.ts, which `t()` reads.
import type { Catalogue } from "./settings/words";

export const CONVERSATION_WORDS: Catalogue = {
};
