// A selection the person made in an answer shown as its text stays when the answer
// becomes its rendered Markdown in place: the same words are selected again, where
// they stand in the rendered text (of several, the one nearest to where they were).
// Words rendering changed (the marks of emphasis, a link's address) are no longer
// there to select, and the selection goes with the text it was in.

export interface KeptSelection {
  el: HTMLElement;
  text: string;
  // Where it began in the element's text, and how long that text was.
  at: number;
  whole: number;
}

// The selection, where it lies within one of the elements.
export function keepSelection(els: readonly HTMLElement[]): KeptSelection | null {
  const sel = document.getSelection();
  if (!sel || sel.rangeCount === 0 || sel.isCollapsed) return null;
  const range = sel.getRangeAt(0);
  const el = els.find((e) => e.contains(range.startContainer) && e.contains(range.endContainer));
  if (!el) return null;
  const text = range.toString();
  if (!text) return null;
  const before = document.createRange();
  before.selectNodeContents(el);
  before.setEnd(range.startContainer, range.startOffset);
  return { el, text, at: before.toString().length, whole: (el.textContent ?? "").length };
}

// Selects the kept words again in the element's new text.
export function restoreSelection(kept: KeptSelection | null): void {
  if (!kept?.el.isConnected) return;
  const shown = kept.el.textContent ?? "";
  const aim = (shown.length * kept.at) / Math.max(kept.whole, 1);
  let best = -1;
  for (let i = shown.indexOf(kept.text); i >= 0; i = shown.indexOf(kept.text, i + 1)) {
    if (best >= 0 && Math.abs(i - aim) >= Math.abs(best - aim)) break;
    best = i;
  }
  if (best < 0) return;
  const start = pointAt(kept.el, best, true);
  const end = pointAt(kept.el, best + kept.text.length, false);
  if (start && end) document.getSelection()?.setBaseAndExtent(start[0], start[1], end[0], end[1]);
}

// The text node and the offset in it of an offset in the element's text. Between two
// nodes, a start is put at the beginning of the next one, an end at the end of the
// first, so the selection's ends lie in the nodes of the words it holds (a word in
// bold begins in the bold).
function pointAt(el: HTMLElement, offset: number, start: boolean): [Node, number] | null {
  const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  let last: [Node, number] | null = null;
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const length = (n as Text).length;
    if (offset < length || (offset === length && !start)) return [n, offset];
    offset -= length;
    last = [n, length];
  }
  return offset === 0 ? last : null;
}
