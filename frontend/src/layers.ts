// The boxes open over the window. Escape goes to the topmost one alone, whichever part of the page
// opened it (the deploy dialog over a pack editor, the address list over the browser).

export interface Layer {
  element: () => HTMLElement | null;
  escape: () => void;
}

const open: Layer[] = [];

// Of boxes that share one stacking level, the last in document order is drawn over the others.
// `follows(a, b)`: a comes after b.
export function topmost<T>(items: readonly T[], follows: (a: T, b: T) => boolean): T | undefined {
  let top: T | undefined;
  for (const item of items) if (top === undefined || follows(item, top)) top = item;
  return top;
}

function after(a: Layer, b: Layer): boolean {
  const ea = a.element();
  const eb = b.element();
  if (!ea || !eb) return !eb;
  return (eb.compareDocumentPosition(ea) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
}

function onKey(e: KeyboardEvent) {
  if (e.key !== 'Escape') return;
  const top = topmost(open, after);
  if (!top) return;
  e.preventDefault();
  top.escape();
}

// Adds a box; answers the function that removes it.
export function openLayer(layer: Layer): () => void {
  open.push(layer);
  if (open.length === 1) document.addEventListener('keydown', onKey);
  return () => {
    const i = open.indexOf(layer);
    if (i >= 0) open.splice(i, 1);
    if (open.length === 0) document.removeEventListener('keydown', onKey);
  };
}
