import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { openLayer } from '../layers';

interface Props {
  class?: string;
  // A click on the darkened area, and Escape while this box is the topmost one.
  onDismiss: () => void;
  children: ComponentChildren;
  label?: string;
}

// A box over the darkened window; a click on the darkened area dismisses it, and so does Escape
// when no other box lies over it.
export function Dialog({ class: cls, onDismiss, children, label }: Props) {
  // Only a click that both starts and ends on the shade counts, not a drag out of a text field.
  const pressedOnShade = useRef(false);
  const shade = useRef<HTMLDivElement>(null);
  // The owner hands a new function on each of its drawings; the box stays the same layer.
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;
  useEffect(() => openLayer({ element: () => shade.current, escape: () => dismiss.current() }), []);
  return (
    <div
      ref={shade}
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
