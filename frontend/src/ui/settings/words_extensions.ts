// The extension pages' texts (skills, capabilities, MCP servers, hooks, plugins) in
// the desktop languages; merged into the table of words.ts.
import type { Catalogue } from "./words";

export const EXTENSION_WORDS: Catalogue = {
};
