// The event by which a knowledge panel asks the workbench to open the library. Apart
// from the library itself, whose code is loaded only once it first opens.
export const OPEN_KNOWLEDGE_LIBRARY = "kestrune:open-knowledge-library";

export function openKnowledgeLibrary(): void {
  document.dispatchEvent(new CustomEvent(OPEN_KNOWLEDGE_LIBRARY));
}
