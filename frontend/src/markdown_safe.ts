// What the conversation's Markdown may point to, judged without the renderer: the
// renderer comes in a chunk of its own after the first frame, and the views that
// show images and links without Markdown judge their addresses by the same rules.
export const MEDIA_PREFIX = "/__kestrune_workspace_media/";

const LINK_PROTOCOLS = new Set(["http:", "https:", "mailto:"]);
const DATA_IMAGE = /^data:image\/(png|jpeg|gif|webp|bmp|svg\+xml)[;,]/i;

// The address a link may point to, parsed once and written back as parsed, or null.
export function safeLinkHref(href: string): string | null {
  let url: URL;
  try {
    url = new URL(href);
  } catch {
    return null;
  }
  return LINK_PROTOCOLS.has(url.protocol) ? url.href : null;
}

// The address an image may load from, or null.
export function safeImageSrc(src: string): string | null {
  const trimmed = src.trim();
  if (DATA_IMAGE.test(trimmed)) return trimmed;
  let url: URL;
  try {
    url = new URL(trimmed, window.location.href);
  } catch {
    return null;
  }
  // Compared by scheme and host: the window's own scheme has no web origin.
  const here = window.location;
  if (url.protocol !== here.protocol || url.host !== here.host || !url.pathname.startsWith(MEDIA_PREFIX))
    return null;
  return url.href;
}
