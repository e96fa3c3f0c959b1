// The focus graph of the knowledge library, drawn so a person can read it: the
// back end's layout scaled into an SVG (islands as labelled groups, edges as lines,
// nodes as dots with their labels), and under it the centre's neighbours listed by
// relation, with the back end's explanation and whether the graph was cut short.
import type { KnowledgeGraphEdge, KnowledgeGraphNode, KnowledgeGraphResponse } from "../../api/types";
import { h, button } from "../dom";
import { objectTypeWord } from "./record_states";
import { counted, kt, ktf } from "./words";

const SVG = "http://www.w3.org/2000/svg";
const WIDTH = 640;
const HEIGHT = 420;
const MARGIN = 40;

function svg<K extends keyof SVGElementTagNameMap>(tag: K, attrs: Record<string, string | number>, label = ""): SVGElementTagNameMap[K] {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  if (label) el.textContent = label;
  return el;
}

// Maps the layout's coordinates into the drawing, whatever their range.
function scaler(nodes: KnowledgeGraphNode[]): (x: number, y: number) => [number, number] {
  const xs = nodes.map((n) => n.x || 0);
  const ys = nodes.map((n) => n.y || 0);
  const [x0, x1, y0, y1] = [Math.min(...xs), Math.max(...xs), Math.min(...ys), Math.max(...ys)];
  const sx = x1 > x0 ? (WIDTH - 2 * MARGIN) / (x1 - x0) : 0;
  const sy = y1 > y0 ? (HEIGHT - 2 * MARGIN) / (y1 - y0) : 0;
  return (x, y) => [sx ? MARGIN + (x - x0) * sx : WIDTH / 2, sy ? MARGIN + (y - y0) * sy : HEIGHT / 2];
}

// A box in the drawing's units.
interface Box {
  l: number;
  t: number;
  r: number;
  b: number;
}
// Room kept between a label and what is beside it, and at the drawing's sides.
const GAP = 3;
const grown = (b: Box, by: number): Box => ({ l: b.l - by, t: b.t - by, r: b.r + by, b: b.b + by });
const crosses = (a: Box, b: Box) => a.l < b.r && b.l < a.r && a.t < b.b && b.t < a.b;

// How wide a text is at the labels' size, which follows the text scale, and how far a
// line of it reaches above and below its baseline. The page's own font measures it;
// the line is taken at least as tall as the fonts Chinese falls back to draw it, which
// reach further than Latin ones.
interface Metrics {
  width: (text: string) => number;
  ascent: number;
  descent: number;
}
function metrics(): Metrics {
  const size = (parseFloat(getComputedStyle(document.documentElement).fontSize) || 14) * (11 / 14);
  const ctx = document.createElement("canvas").getContext("2d");
  if (!ctx) {
    const width = (text: string) => [...text].reduce((w, c) => w + ((c.codePointAt(0) ?? 0) >= 0x2e80 ? 1 : 0.65) * size, 0);
    return { width, ascent: 1.2 * size, descent: 0.35 * size };
  }
  const page = getComputedStyle(document.documentElement);
  ctx.font = `${page.fontStyle} ${page.fontWeight} ${size}px ${page.fontFamily}`;
  const probe = ctx.measureText("Hg港");
  // A pixel more than measured, as the drawing may round what the canvas does not.
  return {
    width: (text) => ctx.measureText(text).width + 1,
    ascent: Math.max(1.2 * size, probe.fontBoundingBoxAscent || 0),
    descent: Math.max(0.35 * size, probe.fontBoundingBoxDescent || 0),
  };
}

// What of text fits in room: the whole of it, or its start cut with an ellipsis, or
// nothing where not even one character and the ellipsis fit.
function fitted(text: string, room: number, m: Metrics): string {
  if (m.width(text) <= room) return text;
  const chars = [...text];
  const cut = (n: number) => chars.slice(0, n).join("").trimEnd() + "…";
  let [lo, hi] = [0, chars.length - 1];
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (m.width(cut(mid)) <= room) lo = mid;
    else hi = mid - 1;
  }
  return lo > 0 ? cut(lo) : "";
}

// Where each label goes, one after the other: in the first place beside, above or below
// its mark that holds the whole of it, else in the one that shows the most of it, cut
// to that room. No label covers a dot or a label placed before it; the labels placed
// first get the most room.
class Labels {
  private readonly taken: Box[];
  constructor(
    dots: Box[],
    private readonly m: Metrics,
  ) {
    this.taken = dots.map((d) => grown(d, GAP));
  }
  private get height() {
    return this.m.ascent + this.m.descent;
  }
  // The free stretch of a line of labels (top t) from x towards one side (+1 right,
  // -1 left), or both ways about x (0): what lies in it bounds it.
  private stretch(t: number, x: number, way: -1 | 0 | 1): [number, number] | null {
    const band = { l: -Infinity, t, r: Infinity, b: t + this.height };
    if (band.t < 0 || band.b > HEIGHT) return null;
    let [lo, hi] = [way > 0 ? x : GAP, way < 0 ? x : WIDTH - GAP];
    if (hi <= lo) return null;
    for (const o of this.taken) {
      if (!crosses(band, o)) continue;
      if (o.l < x && o.r > x) return null;
      if (o.r <= x) lo = Math.max(lo, o.r);
      else hi = Math.min(hi, o.l);
    }
    return hi > lo ? [lo, hi] : null;
  }
  // A label at the place that suits it best among places: a line's top, the point it
  // is measured from and the way it runs (0: centred on that point).
  place(text: string, places: Array<[number, number, -1 | 0 | 1]>): SVGTextElement | null {
    let best: { shown: string; l: number; t: number } | null = null;
    for (const [t, x, way] of places) {
      const room = this.stretch(t, x, way);
      if (!room) continue;
      const shown = fitted(text, room[1] - room[0], this.m);
      if (!shown || (best && [...shown].length <= [...best.shown].length)) continue;
      const w = this.m.width(shown);
      const l = way > 0 ? room[0] : way < 0 ? room[1] - w : Math.min(Math.max(x - w / 2, room[0]), room[1] - w);
      best = { shown, l, t };
      if (shown === text) break;
    }
    if (!best) return null;
    this.taken.push(grown({ l: best.l, t: best.t, r: best.l + this.m.width(best.shown), b: best.t + this.height }, GAP));
    return svg("text", { x: best.l, y: best.t + this.m.ascent }, best.shown);
  }
  // A node's label: beside its dot on the side that faces the middle (so that a label
  // near an edge runs into the drawing), beside it on the other side, above it, below
  // it, then a line higher or lower on either side.
  beside(x: number, y: number, r: number, text: string): SVGTextElement | null {
    const h = this.height;
    const mid = y - h / 2;
    const inward: -1 | 1 = x > WIDTH / 2 ? -1 : 1;
    const side = (way: -1 | 1, t: number): [number, number, -1 | 1] => [t, x + way * (r + GAP), way];
    return this.place(text, [
      side(inward, mid),
      side(-inward as -1 | 1, mid),
      [y - r - GAP - h, x, 0],
      [y + r + GAP, x, 0],
      side(inward, mid - h),
      side(inward, mid + h),
      side(-inward as -1 | 1, mid - h),
      side(-inward as -1 | 1, mid + h),
    ]);
  }
  // An island's label: at the top of its ring, centred, or a line or two lower.
  atop(cx: number, top: number, text: string): SVGTextElement | null {
    const t = Math.max(GAP, top + GAP);
    return this.place(text, [0, 1, 2].map((k): [number, number, 0] => [t + k * this.height, cx, 0]));
  }
}

function drawing(graph: KnowledgeGraphResponse, open: (id: string) => void): SVGSVGElement {
  const nodes = graph.nodes ?? [];
  const at = scaler(nodes);
  const pos = new Map(nodes.map((n) => [n.id, at(n.x || 0, n.y || 0)]));
  const radius = (n: KnowledgeGraphNode) => Math.max(5, Math.min(14, 4 + (n.size || 1)));
  const root = svg("svg", { class: "knowledge-graph-drawing", viewBox: `0 0 ${WIDTH} ${HEIGHT}`, role: "img" });
  root.append(svg("title", {}, graph.explanation || kt("Focus graph")));
  const rings: Array<[SVGGElement, number, number, string]> = [];
  for (const island of graph.islands ?? []) {
    const members = (island.nodeIds ?? []).map((id) => pos.get(id)).filter((p): p is [number, number] => !!p);
    if (!members.length) continue;
    const cx = members.reduce((s, p) => s + p[0], 0) / members.length;
    const cy = members.reduce((s, p) => s + p[1], 0) / members.length;
    const r = Math.max(30, ...members.map((p) => Math.hypot(p[0] - cx, p[1] - cy) + 24));
    const g = svg("g", { class: "knowledge-graph-island" });
    g.append(svg("title", {}, island.label), svg("circle", { cx, cy, r }));
    root.append(g);
    rings.push([g, cx, cy - r, island.label]);
  }
  for (const e of graph.edges ?? []) {
    const a = pos.get(e.fromId);
    const b = pos.get(e.toId);
    if (!a || !b) continue;
    const line = svg("line", { class: `knowledge-graph-edge edge-${e.state === "inferred" ? "inferred" : "confirmed"}`, x1: a[0], y1: a[1], x2: b[0], y2: b[1] });
    line.append(svg("title", {}, e.label || e.type));
    root.append(line);
  }
  const dots = new Map<string, SVGGElement>();
  for (const n of nodes) {
    const [x, y] = pos.get(n.id) ?? [0, 0];
    const g = svg("g", { class: `knowledge-graph-node node-${n.objectType}${n.id === graph.centerId ? " node-centre" : ""}`, "data-id": n.id, tabindex: 0 });
    g.append(svg("title", {}, n.label || n.id), svg("circle", { cx: x, cy: y, r: radius(n) }));
    g.addEventListener("click", () => open(n.id));
    root.append(g);
    dots.set(n.id, g);
  }
  // The centre's label is placed first, then the larger dots' before the smaller, and
  // the islands' last: what matters most gets the most room.
  const centre = (n: KnowledgeGraphNode) => (n.id === graph.centerId ? 1 : 0);
  const byWeight = [...nodes].sort((a, b) => centre(b) - centre(a) || radius(b) - radius(a));
  const lay = () => {
    root.querySelectorAll(".knowledge-graph-node > text, .knowledge-graph-island > text").forEach((t) => t.remove());
    const boxes = nodes.map((n): Box => {
      const [x, y] = pos.get(n.id) ?? [0, 0];
      const r = radius(n);
      return { l: x - r, t: y - r, r: x + r, b: y + r };
    });
    const labels = new Labels(boxes, metrics());
    for (const n of byWeight) {
      const [x, y] = pos.get(n.id) ?? [0, 0];
      const text = labels.beside(x, y, radius(n), n.label || n.id);
      if (text) dots.get(n.id)?.append(text);
    }
    for (const [g, cx, top, text] of rings) {
      const shown = labels.atop(cx, top, text);
      if (shown) g.append(shown);
    }
  };
  lay();
  // The labels were measured at the text's size and font as they were; when the person
  // changes either while the graph shows, they are placed again, cut to the new room.
  const font = () => {
    const cs = getComputedStyle(document.documentElement);
    return `${cs.fontSize} ${cs.fontFamily}`;
  };
  let measured = font();
  // The graph is shown as soon as it is drawn; once it is taken away it is not watched.
  const watch = new MutationObserver(() => {
    if (!root.isConnected) return watch.disconnect();
    if (font() !== measured) {
      measured = font();
      lay();
    }
  });
  watch.observe(document.documentElement, { attributes: true, attributeFilter: ["style", "class"] });
  return root;
}

// The centre's neighbours grouped by the label of the relation that joins them.
function neighbours(graph: KnowledgeGraphResponse, open: (id: string) => void): HTMLElement {
  const byId = new Map((graph.nodes ?? []).map((n) => [n.id, n]));
  const centre = graph.centerId ?? "";
  const groups = new Map<string, KnowledgeGraphNode[]>();
  for (const e of graph.edges ?? ([] as KnowledgeGraphEdge[])) {
    const other = e.fromId === centre ? e.toId : e.toId === centre ? e.fromId : "";
    const node = byId.get(other);
    if (!node) continue;
    const relation = e.label || e.type;
    // Two links of one relation (a source quoted by two revisions, say) list it once.
    const group = groups.get(relation) ?? [];
    if (!group.includes(node)) groups.set(relation, [...group, node]);
  }
  const list = h("dl", { class: "knowledge-graph-neighbours" });
  for (const [relation, nodes] of groups)
    list.append(
      h("dt", {}, relation),
      ...nodes.map((n) => h("dd", {}, button(n.label || n.id, () => open(n.id), { class: "knowledge-graph-neighbour" }), ` ${objectTypeWord(n.objectType)}`)),
    );
  if (!groups.size) list.append(h("dd", {}, centre ? kt("Nothing is joined to this object.") : kt("No centre was chosen.")));
  return list;
}

// The whole graph view; open is what a click on a node does (the node's focus graph).
export function graphView(graph: KnowledgeGraphResponse, open: (id: string) => void): HTMLElement {
  const nodes = graph.nodes ?? [];
  const centre = nodes.find((n) => n.id === graph.centerId);
  return h(
    "div",
    { class: "knowledge-graph", attrs: { "data-centre": graph.centerId ?? "" } },
    h("h3", {}, centre ? ktf("Focus graph of “{label}”", { label: centre.label || centre.id }) : kt("Focus graph")),
    h("p", { class: "knowledge-graph-explanation" }, graph.explanation ?? ""),
    graph.truncated ? h("p", { class: "knowledge-graph-truncated" }, kt("The graph was cut short: there is more than is shown.")) : "",
    h(
      "p",
      { class: "knowledge-graph-counts" },
      ktf("{objects}, {links}, {groups}", {
        objects: counted(nodes.length, "1 object", "{n} objects"),
        links: counted((graph.edges ?? []).length, "1 link", "{n} links"),
        groups: counted((graph.islands ?? []).length, "1 group", "{n} groups"),
      }),
    ),
    nodes.length ? drawing(graph, open) : "",
    neighbours(graph, open),
  );
}
