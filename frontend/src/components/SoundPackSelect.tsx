import * as bridge from '../bridge';
import { reported } from '../notice';
import type { SoundPack } from '../types';

interface Props {
  packs: SoundPack[];
  activeId: string;
}

// The active pack; choosing one only asks the program to make it active.
export function SoundPackSelect({ packs, activeId }: Props) {
  const selected = packs.findIndex((p) => p.id === activeId);
  return (
    <select
      name="activePack"
      class="pack-select"
      ref={(el) => {
        // No entry is chosen when the active id is empty or names no pack.
        if (el && el.selectedIndex !== selected) el.selectedIndex = selected;
      }}
      onChange={(e) => {
        const id = e.currentTarget.value;
        e.currentTarget.selectedIndex = selected;
        void reported(bridge.SetActivePack(id));
      }}
    >
      {packs.map((p) => (
        <option key={p.id} value={p.id}>
          {p.name}
        </option>
      ))}
    </select>
  );
}
