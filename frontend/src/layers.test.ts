import { describe, expect, it } from 'vitest';
import { topmost } from './layers';

describe('topmost', () => {
  // Positions stand for document order.
  const follows = (a: number, b: number) => a > b;
  it.each<[string, number[], number | undefined]>([
    ['none open', [], undefined],
    ['one', [4], 4],
    ['opened in document order', [1, 2, 3], 3],
    // a box opened later but placed earlier in the page lies underneath
    ['opened out of document order', [5, 9, 2], 9],
  ])('%s', (_what, items, top) => {
    expect(topmost(items, follows)).toBe(top);
  });
});
