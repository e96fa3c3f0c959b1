// What the page says when the words of the language the window turns to could not be
// fetched, in the desktop languages; merged into the table of settings/words_catalogue.ts.
import type { Catalogue } from "./settings/words";

export const H243B_WORDS: Catalogue = {
  "Loading the words of the chosen language": ["加载所选语言的文字", "載入所選語言的文字"],
};
