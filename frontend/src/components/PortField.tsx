import { useState } from 'preact/hooks';
import * as bridge from '../bridge';
import { errorText, portErrorText } from '../format';

interface Props {
  port: number;
}

// Shows the stored port, except while the user is editing it; "Apply" stores it.
export function PortField({ port }: Props) {
  // null: not being edited, the field follows the stored port.
  const [draft, setDraft] = useState<string | null>(null);
  const [error, setError] = useState('');

  const apply = () => {
    if (draft === null) return;
    const n = Number.parseInt(draft, 10);
    if (!(n >= 1 && n <= 65535)) return;
    bridge.SetPort(n).then(
      () => {
        setDraft(null);
        setError('');
      },
      (e: unknown) => setError(portErrorText(errorText(e))),
    );
  };

  return (
    <>
      <input
        type="number"
        name="port"
        class="port-field"
        min={1}
        max={65535}
        value={draft ?? String(port)}
        onInput={(e) => {
          setDraft(e.currentTarget.value);
          setError('');
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') apply();
        }}
      />
      {draft !== null && (
        <button class="accent" name="applyPort" onClick={apply}>
          Apply
        </button>
      )}
      {error && (
        <span class="port-error danger-text small" role="alert">
          {error}
        </span>
      )}
    </>
  );
}
