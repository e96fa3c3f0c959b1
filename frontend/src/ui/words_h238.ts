// The workbench's texts that were shown in one language only, and the entries of a
// word with two meanings, in the desktop languages; merged into the table of
// settings/words.ts, which `t()` reads.
import type { Catalogue } from "./settings/words";

export const H238_WORDS: Catalogue = {
  // The session menu's step that compacts the conversation (not the density "Compact").
  "conversation\u0004Compact": ["压缩", "壓縮"],
};
