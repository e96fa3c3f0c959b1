// The back end answers the page's calls side by side, so the answer to a read can come
// after that of a read asked later. A view that reads again on an event or a repeated
// action numbers each read when it asks it, and draws an answer only if no read asked
// later was drawn already: what it shows never goes back to an older state. An older
// answer that comes before the newer one is still drawn, so nothing the view could show
// in the meantime is held back, and the newer one follows.
export class ReadsInOrder {
  private asked = 0;
  private drawn = 0;

  // The number of a read asked now.
  ask(): number {
    return ++this.asked;
  }

  // Whether the answer to read may be drawn; once it is, no read asked before it may.
  take(read: number): boolean {
    if (read < this.drawn) return false;
    this.drawn = read;
    return true;
  }
}
