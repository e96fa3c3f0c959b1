// A Markdown answer that grows while it streams. Re-rendering the whole text on every
// frame would cost time in proportion to its length each time; instead the text up to
// its last blank line outside a code fence is settled, rendered once and kept, and
// only the rest is rendered again. The finished answer is rendered whole once, so
// what the user is left with is exactly the Markdown of the full text.
import { renderMarkdown } from "../markdown";
import { h } from "./dom";

const FENCE = /^ {0,3}(```|~~~)/;

export class StreamedMarkdown {
  readonly el = h("div", { class: "msg msg-assistant markdown" });
  private settled = h("div", { class: "settled" });
  private tail = h("div", { class: "tail" });
  private text = "";
  private settledUpTo = 0;
  private inFence = false;

  constructor() {
    this.el.append(this.settled, this.tail);
  }

  append(text: string): void {
    this.text += text;
  }

  // Renders what arrived since the last call.
  renderStreaming(): void {
    const split = this.settleable();
    if (split > this.settledUpTo) {
      this.settled.append(renderMarkdown(this.text.slice(this.settledUpTo, split)));
      this.settledUpTo = split;
    }
    this.tail.replaceChildren(renderMarkdown(this.text.slice(this.settledUpTo)));
  }

  // The model's own final text of the answer, which takes the place of the streamed
  // pieces.
  replace(text: string): void {
    this.text = text;
    this.settledUpTo = 0;
    this.inFence = false;
    this.settled.replaceChildren();
  }

  renderFinal(): void {
    this.el.replaceChildren(renderMarkdown(this.text));
  }

  // The end of the last blank line after the settled text that lies outside a code
  // fence, or the settled end when there is none; keeps the fence state up to it.
  private settleable(): number {
    let best = this.settledUpTo;
    let fence = this.inFence;
    let at = this.settledUpTo;
    for (;;) {
      const nl = this.text.indexOf("\n", at);
      if (nl < 0) break;
      const line = this.text.slice(at, nl);
      if (FENCE.test(line)) fence = !fence;
      else if (!fence && line.trim() === "" && at > this.settledUpTo) {
        best = nl + 1;
        this.inFence = fence;
      }
      at = nl + 1;
    }
    return best;
  }
}
