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

// A node's label on the side of its dot that faces the middle, so that a label near
// an edge runs into the drawing rather than out of it; cut short with an ellipsis where
// it is longer than the room on that side (the node's title and the neighbours' list
// under the drawing keep the whole of it).
function label(x: number, y: number, text: string): SVGTextElement {
  const end = x > WIDTH / 2;
  const shown = fitted(text, end ? x - 10 : WIDTH - x - 10);
  return end ? svg("text", { x: x - 10, y: y + 4, "text-anchor": "end" }, shown) : svg("text", { x: x + 10, y: y + 4 }, shown);
}

// What of text fits in room (in the drawing's units) at the labels' size, which
// follows the text scale: a wide character (Chinese, say) takes a whole em, any other
// at most about two thirds of one.
function fitted(text: string, room: number): string {
  const em = (parseFloat(getComputedStyle(document.documentElement).fontSize) || 14) * (11 / 14);
  const width = (c: string) => ((c.codePointAt(0) ?? 0) >= 0x2e80 ? 1 : 0.65) * em;
  const chars = [...text];
  if (chars.reduce((w, c) => w + width(c), 0) <= room) return text;
  let used = width("…");
  let n = 0;
  while (n < chars.length && used + width(chars[n]) <= room) used += width(chars[n++]);
  return chars.slice(0, n).join("").trimEnd() + "…";
}

function drawing(graph: KnowledgeGraphResponse, open: (id: string) => void): SVGSVGElement {
  const nodes = graph.nodes ?? [];
  const at = scaler(nodes);
  const pos = new Map(nodes.map((n) => [n.id, at(n.x || 0, n.y || 0)]));
  const root = svg("svg", { class: "knowledge-graph-drawing", viewBox: `0 0 ${WIDTH} ${HEIGHT}`, role: "img" });
  root.append(svg("title", {}, graph.explanation || kt("Focus graph")));
  for (const island of graph.islands ?? []) {
    const members = (island.nodeIds ?? []).map((id) => pos.get(id)).filter((p): p is [number, number] => !!p);
    if (!members.length) continue;
    const cx = members.reduce((s, p) => s + p[0], 0) / members.length;
    const cy = members.reduce((s, p) => s + p[1], 0) / members.length;
    const r = Math.max(30, ...members.map((p) => Math.hypot(p[0] - cx, p[1] - cy) + 24));
    const g = svg("g", { class: "knowledge-graph-island" });
    g.append(svg("circle", { cx, cy, r }), svg("text", { x: cx, y: Math.max(12, cy - r + 12), "text-anchor": "middle" }, island.label));
    root.append(g);
  }
  for (const e of graph.edges ?? []) {
    const a = pos.get(e.fromId);
    const b = pos.get(e.toId);
    if (!a || !b) continue;
    const line = svg("line", { class: `knowledge-graph-edge edge-${e.state === "inferred" ? "inferred" : "confirmed"}`, x1: a[0], y1: a[1], x2: b[0], y2: b[1] });
    line.append(svg("title", {}, e.label || e.type));
    root.append(line);
  }
  for (const n of nodes) {
    const [x, y] = pos.get(n.id) ?? [0, 0];
    const g = svg("g", { class: `knowledge-graph-node node-${n.objectType}${n.id === graph.centerId ? " node-centre" : ""}`, "data-id": n.id, tabindex: 0 });
    g.append(svg("title", {}, n.label || n.id), svg("circle", { cx: x, cy: y, r: Math.max(5, Math.min(14, 4 + (n.size || 1))) }), label(x, y, n.label || n.id));
    g.addEventListener("click", () => open(n.id));
    root.append(g);
  }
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
