import { useState } from 'preact/hooks';
import * as bridge from '../bridge';
import { parseGapSeconds } from '../format';
import { reported } from '../notice';

interface Props {
  seconds: number;
}

// The shortest time between two sounds of one project; stored on Enter or when the field is left.
export function GapField({ seconds }: Props) {
  const [draft, setDraft] = useState<string | null>(null);
  const store = () => {
    if (draft === null) return;
    const n = parseGapSeconds(draft);
    setDraft(null);
    if (n !== null && n !== seconds) void reported(bridge.UpdateConfig({ soundGapSeconds: n }));
  };
  return (
    <>
      <input
        type="number"
        name="soundGapSeconds"
        class="port-field"
        min={0}
        max={3600}
        step={0.5}
        value={draft ?? String(seconds)}
        onInput={(e) => setDraft(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') store();
        }}
        onBlur={store}
      />
      <span class="small">seconds between sounds of a project (0: no gap)</span>
    </>
  );
}
