import type { ComponentChildren } from 'preact';
import { useRef } from 'preact/hooks';

interface Props {
  class?: string;
  onDismiss: () => void;
  children: ComponentChildren;
  label?: string;
}

// A box over the darkened window; a click on the darkened area dismisses it.
export function Dialog({ class: cls, onDismiss, children, label }: Props) {
  // Only a click that both starts and ends on the shade counts, not a drag out of a text field.
  const pressedOnShade = useRef(false);
  return (
    <div
      class="shade"
      onMouseDown={(e) => (pressedOnShade.current = e.target === e.currentTarget)}
      onClick={(e) => {
        if (pressedOnShade.current && e.target === e.currentTarget) onDismiss();
        pressedOnShade.current = false;
      }}
    >
      <div class={`dialog ${cls ?? ''}`} role="dialog" aria-modal="true" aria-label={label}>
        {children}
      </div>
    </div>
  );
}
