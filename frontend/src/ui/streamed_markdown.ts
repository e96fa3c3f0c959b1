// A Markdown answer that grows while it streams. Re-rendering the whole text on every
// frame would cost time in proportion to its length each time; instead the text is
// split into its top-level blocks as the renderer splits them: a block followed by
// another one is complete, is rendered once and stays, and only the open last block
// is rendered again, from its own start. An open fenced code block is not even that:
// its new lines are appended to it as text. The finished answer renders only its
// open block; where its complete blocks would not render as the whole text does (a
// link definition, a split the whole text's blocks do not share), it is rendered
// whole, so what the user is left with is exactly the Markdown of the full text (its
// complete blocks grouped in parts, which only the layout sees). A fence keeps the
// block it streamed into when it closes or the answer ends in it: its code becomes
// the renderer's text in place, so a long code block is not parsed and laid out anew.
import { markdownRenderer, renderer, whenMarkdown } from "../markdown_lazy";
import { h } from "./dom";
import { keepSelection, restoreSelection } from "./kept_selection";

// An answer is made from the agent's events, which the workbench applies once the
// renderer is in, or before it where the person acts on the conversation (what they
// do comes after the events that came before it) or once a fetch of the renderer
// failed: such an answer shows its text until the renderer is in, and is rendered in
// place then.
const renderMarkdown = (text: string) => renderer().renderMarkdown(text);
const renderMarkdownMany = (texts: string[]) => renderer().renderMarkdownMany(texts);
const markdownBlocks = (text: string) => renderer().markdownBlocks(text);
const fencedCodeText = (text: string) => renderer().fencedCodeText(text);
const mayDefineLinks = (text: string) => renderer().mayDefineLinks(text);

// Lines of a code block laid out as one part: a long fence grows in parts, so a frame
// lays out only the last of them, and a part away from the view is neither laid out
// nor painted (style.css), at the size its lines take, so the block keeps its height
// and its width to scroll through while its parts come and go.
const CODE_PART_LINES = 64;

// Complete blocks kept together while an answer streams: parts away from the view
// are neither laid out nor painted, so a long answer's frames cost its last part.
const BLOCKS_PER_PART = 32;

// An opening code fence: its indent and its run of backticks or tildes.
const FENCE_OPEN = /^( {0,3})(`{3,}|~{3,})/;

// The fenced code block streaming open at the end of the text.
interface OpenFence {
  marks: string; // the opening run; a closing line has at least as many of its kind
  code: HTMLElement; // the code element of the block
  part: HTMLElement; // its last part, which new lines are appended to
  body: Text | null; // the text of that part, but for end
  lines: number; // the lines in that part
  end: Text; // the part's last node: the line ends at the end, which the renderer trims
  shownUpTo: number; // the end of the text already in the element, but for end
  lineStart: number; // the start of the first line not yet checked for a closing fence
}

export class StreamedMarkdown {
  readonly el = h("div", { class: "msg msg-assistant markdown" });
  private text = "";
  // The end of the complete blocks, already rendered, and where each of them ends.
  private settledUpTo = 0;
  private bounds: number[] = [];
  // What shows the open block at the end of the element.
  private tail: Node[] = [];
  // The part that takes the next complete block, and how many it holds.
  private part: HTMLElement | null = null;
  private partBlocks = 0;
  private fence: OpenFence | null = null;
  // The text from recentFrom on, which is all a frame reads: the open block, or an
  // open fence's line still arriving. Read as a slice of the whole text, the whole
  // would be made into one string again each frame it grew in, a copy of it a frame.
  // recentFrom is past the end where nothing is kept, and the text is read again.
  private recent = "";
  private recentFrom = 0;
  private finished = false;
  // Finished before any of it was rendered, and shown as plain text until it is
  // rendered near the viewport.
  deferred = false;
  private shown = false;
  // A carriage return at the end of the text so far, which may pair with a line feed
  // of the next piece.
  private pendingCR = false;
  // Shown as its text because the renderer was not in yet, and to be rendered once it is.
  private unrendered = false;

  // The Markdown as it came, line ends made plain.
  get source(): string {
    return this.text;
  }

  append(text: string): void {
    if (!text) return;
    // Line ends as the renderer reads them, so the text's offsets are its blocks'.
    if (this.pendingCR && text.startsWith("\n")) text = text.slice(1);
    this.pendingCR = text.endsWith("\r");
    const plain = text.replace(/\r\n?/g, "\n");
    this.text += plain;
    if (this.recentFrom <= this.text.length) this.recent += plain;
    this.finished = false;
  }

  // Renders what arrived since the last call.
  renderStreaming(): void {
    if (this.finished) return;
    if (!markdownRenderer()) return this.showText();
    const fence = this.fence;
    if (fence && this.growFence()) return;
    this.closeFence();
    const blocks = markdownBlocks(this.rest());
    if (blocks) {
      let open = blocks.length - 1;
      while (open > 0 && blocks[open].trim() === "") open--;
      // A fenced block with its closing line is complete whatever follows it.
      const last = blocks[open];
      if (open >= 0 && closedFence(last)) open++;
      for (let i = 0; i < open; i++) {
        // The fence that streamed open is the first block, now closed.
        if (i === 0 && fence && this.settleFence(fence, blocks[0])) continue;
        this.settle(blocks[i]);
      }
    }
    this.showTail();
  }

  // The text of the open block, from where the complete blocks end.
  private rest(): string {
    if (this.recentFrom > this.settledUpTo) {
      this.recent = this.text.slice(this.settledUpTo);
      this.recentFrom = this.settledUpTo;
    } else if (this.recentFrom < this.settledUpTo) {
      this.recent = this.recent.slice(this.settledUpTo - this.recentFrom);
      this.recentFrom = this.settledUpTo;
    }
    return this.recent;
  }

  // The recent text is the whole text's again when it is next read.
  private unseat(): void {
    this.recent = "";
    this.recentFrom = Number.POSITIVE_INFINITY;
  }

  // The model's own final text of the answer, which takes the place of the streamed
  // pieces; the complete blocks stay where the text still begins with them.
  replace(text: string): void {
    const normal = text.replace(/\r\n?/g, "\n");
    // Most often the same text again: what is shown stays.
    if (normal === this.text) return;
    this.unseat();
    if (this.deferred || this.unrendered) {
      this.text = normal;
      this.el.textContent = normal;
      return;
    }
    this.pendingCR = false;
    this.finished = false;
    this.closeFence();
    if (normal.startsWith(this.text.slice(0, this.settledUpTo))) {
      this.text = normal;
      return;
    }
    this.text = normal;
    this.restart();
  }

  // Renders the finished answer: its open block once, or the whole text where its
  // complete blocks would not render as the whole text does.
  // With later, an answer none of which was rendered yet is shown as its plain text
  // and waits for renderDeferred.
  renderFinal(later = false): void {
    if (this.finished) return;
    this.finished = true;
    const fence = this.fence;
    this.closeFence();
    this.unseat();
    if (later && !this.shown) {
      this.deferred = true;
      this.unrendered = false;
      this.el.classList.add("plain");
      this.el.textContent = this.text;
      return;
    }
    if (!markdownRenderer()) return this.showText();
    if (this.settledUpTo > 0 && !this.splitHolds()) this.restart();
    else if (fence && this.finishFence(fence)) {
      this.part = null;
      return;
    }
    // The parts stay: a long finished answer, too, is laid out only near the view.
    this.setTail(renderMarkdown(this.text.slice(this.settledUpTo)));
    this.part = null;
  }

  // Ends the open fence where it streamed, if the rest of the text is that one block:
  // its code element ends up holding the renderer's code, as a whole render leaves it.
  // A NUL, which the page's parser would replace, renders whole instead.
  private finishFence(f: OpenFence): boolean {
    const code = fencedCodeText(this.text.slice(this.settledUpTo));
    if (code === null || code.includes("\0")) return false;
    finishCode(f, code);
    return true;
  }

  // Settles the fence that streamed open once its closing line came: its element stays,
  // with the renderer's code, rather than the block being rendered and laid out anew.
  private settleFence(f: OpenFence, block: string): boolean {
    const code = fencedCodeText(block);
    if (code === null || code.includes("\0")) return false;
    finishCode(f, code);
    const nodes = document.createDocumentFragment();
    nodes.append(...this.tail);
    this.tail = [];
    this.place(nodes, block.length);
    return true;
  }

  // Shows the text as it is so far, until the renderer is in; then it is rendered in
  // place, as it would have been, finished or still streaming.
  private showText(): void {
    this.el.classList.add("plain");
    this.el.textContent = this.text;
    if (this.unrendered) return;
    this.unrendered = true;
    whenMarkdown(() => {
      // An answer that finished meanwhile may be waiting to be rendered near the view.
      if (!this.unrendered) return;
      this.unrendered = false;
      const finished = this.finished;
      const selected = keepSelection([this.el]);
      this.el.classList.remove("plain");
      this.restart();
      this.unseat();
      this.closeFence();
      this.finished = false;
      if (finished) this.renderFinal();
      else this.renderStreaming();
      restoreSelection(selected);
    });
  }

  renderDeferred(): void {
    StreamedMarkdown.renderDeferred([this]);
  }

  // Renders the answers that wait for it, in one pass of the renderer; answers near
  // the view before the renderer is in are rendered as soon as it is.
  static renderDeferred(answers: Iterable<StreamedMarkdown>): void {
    const waiting = [...answers].filter((md) => md.deferred);
    // Asked for on every scroll, also before the renderer is in, when none waits.
    if (!waiting.length) return;
    if (!markdownRenderer()) return whenMarkdown(() => StreamedMarkdown.renderDeferred(waiting));
    const rendered = renderMarkdownMany(waiting.map((md) => md.text));
    const selected = keepSelection(waiting.map((md) => md.el));
    waiting.forEach((md, i) => {
      md.deferred = false;
      md.el.classList.remove("plain");
      md.restart();
      md.setTail(rendered[i]);
    });
    restoreSelection(selected);
  }

  private restart(): void {
    this.el.replaceChildren();
    this.part = null;
    this.tail = [];
    this.settledUpTo = 0;
    this.bounds = [];
  }

  private settle(block: string): void {
    const nodes = renderMarkdown(block);
    partCodeBlocks(nodes);
    this.place(nodes, block.length);
  }

  // Puts a complete block's nodes into the current part, after those before it.
  private place(nodes: DocumentFragment, length: number): void {
    if (!this.part || this.partBlocks >= BLOCKS_PER_PART) {
      this.part = h("div", { class: "md-part" });
      this.partBlocks = 0;
      this.el.insertBefore(this.part, this.tail[0] ?? null);
    }
    this.part.append(nodes);
    this.partBlocks++;
    this.settledUpTo += length;
    this.shown = true;
    this.bounds.push(this.settledUpTo);
  }

  private setTail(nodes: DocumentFragment): void {
    partCodeBlocks(nodes);
    for (const n of this.tail) n.parentNode?.removeChild(n);
    this.tail = [...nodes.childNodes];
    this.shown = true;
    this.el.append(nodes);
  }

  private showTail(): void {
    const rest = this.rest();
    const open = FENCE_OPEN.exec(rest);
    const firstLine = rest.indexOf("\n");
    // An open fence without indent streams line by line; anything else is rendered.
    if (open && open[1] === "" && firstLine >= 0 && fenceInfoFits(rest.slice(open[0].length, firstLine), open[2])) {
      const skeleton = renderMarkdown(rest.slice(0, firstLine + 1));
      const code = skeleton.querySelector("code");
      if (code) {
        const end = document.createTextNode("");
        const part = h("span", { class: "code-part" }, end);
        code.replaceChildren(part);
        this.setTail(skeleton);
        const start = this.settledUpTo + firstLine + 1;
        this.fence = { marks: open[2], code, part, body: null, lines: 0, end, shownUpTo: start, lineStart: start };
        this.recent = rest.slice(firstLine + 1);
        this.recentFrom = start;
        if (this.growFence()) return;
        this.closeFence();
      }
    }
    this.setTail(renderMarkdown(rest));
  }

  private closeFence(): void {
    this.fence = null;
  }

  // Appends the open fence's new text; false once a closing line arrived, and the
  // block is complete. It reads the recent text only, offsets in it less recentFrom.
  private growFence(): boolean {
    const f = this.fence!;
    const text = this.recent;
    const at = this.recentFrom;
    for (;;) {
      const nl = text.indexOf("\n", f.lineStart - at);
      if (nl < 0) break;
      if (closesFence(text.slice(f.lineStart - at, nl), f.marks)) return false;
      f.lineStart = at + nl + 1;
    }
    // The line still arriving may become the closing one: it shows once it is not.
    const upTo = couldClose(text.slice(f.lineStart - at), f.marks) ? f.lineStart : at + text.length;
    // The text up to its last character that is no line end is appended for good;
    // of the line ends after it, the renderer shows all but two, and one of its own.
    let body = upTo;
    while (body > f.shownUpTo && text[body - 1 - at] === "\n") body--;
    if (body > f.shownUpTo) {
      appendCode(f, text.slice(f.shownUpTo - at, body - at));
      f.shownUpTo = body;
    }
    // Set only when it changes: the engine takes any setting of a text node's data as a
    // change, and lays out its part again.
    const end = "\n".repeat(Math.max(upTo - f.shownUpTo - 2, 0)) + "\n";
    if (f.end.data !== end) f.end.data = end;
    // What is still to be read: the line arriving and the line ends not yet shown.
    const keep = Math.min(f.lineStart, f.shownUpTo);
    if (keep > at) {
      this.recent = text.slice(keep - at);
      this.recentFrom = keep;
    }
    return true;
  }

  // Whether the complete blocks, rendered each on its own, render as the whole text
  // does: the text defines no link, and each split is one of the whole text's own
  // (up to blank lines between blocks, which render as nothing).
  private splitHolds(): boolean {
    if (mayDefineLinks(this.text)) return false;
    const blocks = markdownBlocks(this.text);
    if (!blocks) return false;
    const own = new Set<number>();
    let at = 0;
    for (const b of blocks) own.add(pastBlankLines(this.text, (at += b.length)));
    return this.bounds.every((b) => own.has(pastBlankLines(this.text, b)));
  }
}

// Makes a streamed fence's code the renderer's code. The lines already shown stay in
// their parts, only what follows them changes: put into one text node, a long block
// would be laid out anew as a whole, which in WebKit takes seconds and gigabytes.
function finishCode(f: OpenFence, code: string): void {
  f.end.data = "";
  const shown = f.code.textContent ?? "";
  if (code.startsWith(shown)) {
    f.end.data = code.slice(shown.length);
    sizePart(f.part, f.part.textContent ?? "");
  } else {
    f.code.textContent = code;
    partCode(f.code);
  }
}

// Puts the text of each long code block in the nodes into parts of lines, as a block
// that streamed open grows in: the text is the same, in several nodes.
function partCodeBlocks(nodes: ParentNode): void {
  for (const code of nodes.querySelectorAll("pre > code")) partCode(code as HTMLElement);
}

// The block's text is what it holds; the page's parser hands a long one back in several
// text nodes (some tens of thousands of characters each).
function partCode(code: HTMLElement): void {
  if (!code.firstChild || ![...code.childNodes].every((n) => n instanceof Text)) return;
  const text = code.textContent ?? "";
  let nl = -1;
  for (let lines = 0; lines < CODE_PART_LINES; lines++) if ((nl = text.indexOf("\n", nl + 1)) < 0) return;
  const parts: HTMLElement[] = [];
  for (let from = 0; from < text.length; ) {
    let to = from;
    for (let lines = 0; lines < CODE_PART_LINES && to < text.length; lines++) {
      const next = text.indexOf("\n", to);
      to = next < 0 ? text.length : next + 1;
    }
    // A copy of its own, not a slice that would keep the whole text alive (addToPart).
    const piece = [text.slice(from, to), ""].join("");
    const part = h("span", { class: "code-part" }, piece);
    sizePart(part, piece);
    parts.push(part);
    from = to;
  }
  code.replaceChildren(...parts);
}

// Gives a part the size its lines take while it is not laid out: as many lines as it
// holds (a line end at its very end starts none) and as wide as its longest line in
// the block's fixed-width font, a tab reaching the next multiple of eight columns and
// a wide character taking two. Once laid out the part keeps its real size instead.
function sizePart(part: HTMLElement, text: string): void {
  let lines = 0;
  let widest = 0;
  let column = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 10) {
      lines++;
      widest = Math.max(widest, column);
      column = 0;
    } else if (c === 9) column = (Math.floor(column / 8) + 1) * 8;
    else if (c >= 0xdc00 && c < 0xe000) continue;
    else column += c >= 0x1100 && wide(c) ? 2 : 1;
  }
  if (column > 0) lines++;
  widest = Math.max(widest, column);
  part.style.setProperty("contain-intrinsic-size", `auto ${widest}ch auto ${Math.max(lines, 1)}lh`);
}

// East Asian wide and full-width characters, the common ranges.
function wide(c: number): boolean {
  return (
    (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) || (c >= 0xac00 && c <= 0xd7a3) ||
    (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
    (c >= 0xffe0 && c <= 0xffe6) || (c >= 0xd800 && c < 0xdc00)
  );
}

// Appends text to an open fence's last part, and begins the next part at the end of
// a line once the part is full. Its text is text nodes: it never becomes markup.
function appendCode(f: OpenFence, text: string): void {
  while (text) {
    let lines = f.lines;
    let nl = -1;
    while (lines < CODE_PART_LINES && (nl = text.indexOf("\n", nl + 1)) >= 0) lines++;
    if (lines < CODE_PART_LINES) {
      addToPart(f, text);
      f.lines = lines;
      return;
    }
    addToPart(f, text.slice(0, nl + 1));
    text = text.slice(nl + 1);
    if (f.body) sizePart(f.part, f.body.data);
    f.part = h("span", { class: "code-part" }, f.end);
    f.code.append(f.part);
    f.body = null;
    f.lines = 0;
  }
}

// Adds text to the part's one text node, a copy of its own. A slice of the answer's
// text shares that text's buffer, which the engine makes anew each frame the text
// grew in: a node that kept a slice would keep its frame's whole text alive, and a
// block streamed in thousands of frames kept thousands of copies of the answer (the
// web process grew by gigabytes). One node a part, not one a frame, keeps the nodes
// the engine lays out few.
function addToPart(f: OpenFence, text: string): void {
  const own = [text, ""].join("");
  if (f.body) f.body.appendData(own);
  else f.part.insertBefore((f.body = document.createTextNode(own)), f.end);
}

// The first offset from at that is not in a blank line, line end included.
function pastBlankLines(text: string, at: number): number {
  for (;;) {
    if (text[at] === "\n") {
      at++;
      continue;
    }
    const nl = text.indexOf("\n", at);
    if (nl < 0 || text.slice(at, nl).trim() !== "") return at;
    at = nl + 1;
  }
}

// A backtick fence's info string has no backtick, or the line is no fence at all.
function fenceInfoFits(info: string, marks: string): boolean {
  return marks[0] !== "`" || !info.includes("`");
}

function closesFence(line: string, marks: string): boolean {
  const m = /^ {0,3}(`{3,}|~{3,})[ \t]*$/.exec(line);
  return !!m && m[1][0] === marks[0] && m[1].length >= marks.length;
}

// Whether a line not yet ended may still turn out to close the fence.
function couldClose(line: string, marks: string): boolean {
  const m = /^ {0,3}([`~]*)[ \t]*$/.exec(line);
  return !!m && [...m[1]].every((c) => c === marks[0]);
}

// Whether a block is a fenced code block that ends with its closing line.
function closedFence(block: string): boolean {
  const open = FENCE_OPEN.exec(block);
  if (!open) return false;
  const lines = block.replace(/\n+$/, "").split("\n");
  return lines.length > 1 && closesFence(lines[lines.length - 1], open[2]) && block.endsWith("\n");
}
