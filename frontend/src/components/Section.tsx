import type { ComponentChildren } from 'preact';

interface Props {
  title?: string;
  children?: ComponentChildren;
}

export function Section({ title, children }: Props) {
  return (
    <section class="section" data-section={title}>
      {title && <div class="section-title">{title}</div>}
      {children}
    </section>
  );
}
