// A turn as a person counts it. The back end numbers a session's turns from 0 (the
// checkpoints, the changes' turns, the rewind and fork calls); a person counts the
// first turn as turn 1, so every view says the stored number plus one and hands the
// stored number back to the back end.
export function turnNumberShown(turn: number): number {
  return turn + 1;
}
