import type { ComponentChildren } from 'preact';

interface Props {
  label?: string;
  children?: ComponentChildren;
}

// A label on the left (at least 120 px, never shrinking) and the controls in the rest.
export function LabelledRow({ label, children }: Props) {
  return (
    <div class="row" data-row={label}>
      {label !== undefined && <span class="row-label">{label}</span>}
      <div class="row-control">{children}</div>
    </div>
  );
}
