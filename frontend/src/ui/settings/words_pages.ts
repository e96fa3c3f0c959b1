// The other pages' texts (network, snapshots, diagnostics, bots, appearance) in the
// desktop languages; merged into the table of words.ts.
import type { Catalogue } from "./words";

export const PAGES_WORDS: Catalogue = {
};
