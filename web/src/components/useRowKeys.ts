// React keys for the rows of lists that have no IDs of their own: a key
// stays with its row when a row above is removed, so a row's state (its
// list, its error, what is typed) never passes to its neighbour.
import { useRef } from 'react';

export function useRowKeys() {
  const lists = useRef(new Map<string, string[]>());
  const next = useRef(0);
  const keys = (list: string, length: number) => {
    const k = lists.current.get(list) ?? [];
    while (k.length < length) {
      k.push(String(next.current++));
    }
    lists.current.set(list, k);
    return k;
  };
  return {
    key: (list: string, i: number) => keys(list, i + 1)[i],
    remove: (list: string, i: number) => void keys(list, i + 1).splice(i, 1),
  };
}
