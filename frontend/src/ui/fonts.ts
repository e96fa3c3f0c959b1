// The font choices of the appearance settings as this machine draws them: the CSS
// family list each choice asks for, and the installed family that actually stands for
// it here. The choices name fonts of other systems (PingFang SC, SF Mono); on Linux
// the nearest installed family draws them, and the page says which one.

export type FontKind = "ui" | "code";

interface FontChoice {
  // Families in the order the engine tries them; the first installed one draws.
  families: string[];
  // The generic family that ends the list and draws when none of them is installed.
  generic: string;
}

const CHOICES: Record<string, FontChoice> = {
  "ui:system": { families: [], generic: "system-ui" },
  "ui:yahei": { families: ["Microsoft YaHei UI", "Microsoft YaHei", "Noto Sans CJK SC", "WenQuanYi Micro Hei"], generic: "sans-serif" },
  "ui:pingfang": { families: ["PingFang SC", "Noto Sans CJK SC", "Source Han Sans SC", "WenQuanYi Micro Hei"], generic: "sans-serif" },
  "ui:noto": { families: ["Noto Sans CJK SC", "Noto Sans SC", "Source Han Sans SC"], generic: "sans-serif" },
  "code:system": { families: [], generic: "monospace" },
  "code:cascadia": { families: ["Cascadia Mono", "Cascadia Code"], generic: "monospace" },
  "code:jetbrains": { families: ["JetBrains Mono"], generic: "monospace" },
  "code:sfmono": { families: ["SF Mono", "DejaVu Sans Mono", "Liberation Mono"], generic: "monospace" },
};

// The families a generic one usually resolves to on Linux, to name what it draws in.
const GENERIC_CANDIDATES: Record<string, string[]> = {
  "system-ui": ["DejaVu Sans", "Noto Sans", "Cantarell", "Ubuntu", "Liberation Sans", "Noto Sans CJK SC"],
  "sans-serif": ["DejaVu Sans", "Noto Sans", "Liberation Sans", "Noto Sans CJK SC"],
  monospace: ["DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono", "Ubuntu Mono", "Noto Sans Mono CJK SC"],
};

// A family name as a CSS string: quotes and backslashes escaped, so a custom name
// stays one family name whatever it holds.
function quoted(name: string): string {
  return `"${name.replace(/[\\"]/g, (c) => `\\${c}`).replace(/[\n\r\f]/g, " ")}"`;
}

function choice(kind: FontKind, id: string): FontChoice {
  return CHOICES[`${kind}:${id}`] ?? { families: [], generic: kind === "code" ? "monospace" : "system-ui" };
}

// The font-family value of a choice; a custom choice puts its name first.
export function fontFamily(kind: FontKind, id: string, custom = ""): string {
  const c = choice(kind, id);
  const names = id === "custom" && custom.trim() ? [custom.trim()] : c.families;
  const fallback = kind === "code" ? ["ui-monospace", "monospace"] : c.generic === "system-ui" ? ["system-ui", "sans-serif"] : [c.generic];
  return [...names.map(quoted), ...fallback.filter((f, i, all) => all.indexOf(f) === i)].join(", ");
}

const SAMPLE = "mmmmmmmmmmlli WQ@#01 新会";
let canvas: CanvasRenderingContext2D | null | undefined;

function width(family: string): number {
  canvas ??= document.createElement("canvas").getContext("2d");
  if (!canvas) return 0;
  canvas.font = `40px ${family}`;
  return canvas.measureText(SAMPLE).width;
}

// Whether the family is installed: text in it, falling back to two different generic
// families, comes out in a width other than the generics' own for at least one.
export function installed(name: string): boolean {
  return ["monospace", "serif"].some((g) => width(`${quoted(name)}, ${g}`) !== width(g));
}

// The installed family that draws a choice here, or the generic family's name when
// none can be told.
export function standIn(kind: FontKind, id: string, custom = ""): string {
  if (id === "custom") return custom.trim();
  const c = choice(kind, id);
  const found = c.families.find(installed);
  if (found) return found;
  const generic = width(c.generic);
  return GENERIC_CANDIDATES[c.generic]?.find((f) => installed(f) && width(`${quoted(f)}, ${c.generic}`) === generic) ?? c.generic;
}
