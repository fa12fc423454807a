// Pure rules of the Away tab: the stored forwarding settings with their defaults, a target changed
// by one field, new targets, header lines, and how a test's outcome reads.
import type { AppConfig, ForwardKind, ForwardSettings, ForwardTarget } from './types';

export const FORWARD_EVENTS: ReadonlyArray<{ event: string; label: string }> = [
  { event: 'start', label: 'Start' },
  { event: 'stop', label: 'Stop' },
  { event: 'question', label: 'Question' },
  { event: 'permission_prompt', label: 'Permission' },
  { event: 'idle_prompt', label: 'Idle' },
  { event: 'pre_compact', label: 'Compact' },
];

export const DEFAULT_FORWARD_EVENTS = ['stop', 'question', 'permission_prompt'];

// The forwarding settings a configuration holds; a configuration from before them has none.
export function forwardingOf(cfg: AppConfig | null): ForwardSettings {
  const f = cfg?.forwarding;
  return {
    when: f?.when ?? 'away',
    idleMinutes: f?.idleMinutes ?? 5,
    targets: f?.targets ?? [],
  };
}

// The settings with one target replaced by `change` applied to it.
export function withTarget(
  settings: ForwardSettings,
  id: string,
  change: (t: ForwardTarget) => ForwardTarget,
): ForwardSettings {
  return { ...settings, targets: settings.targets.map((t) => (t.id === id ? change(t) : t)) };
}

export function withoutTarget(settings: ForwardSettings, id: string): ForwardSettings {
  return { ...settings, targets: settings.targets.filter((t) => t.id !== id) };
}

// A new target, switched on, with the default events; named after its kind and its place.
export function newTarget(kind: ForwardKind, id: string, existing: ForwardTarget[]): ForwardTarget {
  const base = kind === 'ntfy' ? 'Phone' : 'Webhook';
  let name = base;
  for (let n = 2; existing.some((t) => t.name === name); n++) name = `${base} ${n}`;
  return { id, name, kind, enabled: true, url: '', token: '', headers: [], events: [...DEFAULT_FORWARD_EVENTS] };
}

// The event switched in or out, the list kept in the events' own order.
export function toggledEvent(events: string[], event: string): string[] {
  const on = events.includes(event) ? events.filter((e) => e !== event) : [...events, event];
  const order = FORWARD_EVENTS.map((e) => e.event);
  return [...on].sort((a, b) => order.indexOf(a) - order.indexOf(b));
}

// The header box's text as lines: blank lines dropped, blanks around each line trimmed.
export function headerLines(text: string): string[] {
  return text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

// The idle limit typed: a number of minutes from 0 to 1440, or null.
export function idleMinutes(text: string): number | null {
  if (!/^\s*\d+(\.\d+)?\s*$/.test(text)) return null;
  const n = Number(text);
  return n >= 0 && n <= 1440 ? n : null;
}

// A test's answer as the program words it: "HTTP 200: …" went through, "failed: …" did not.
export function testPassed(outcome: string): boolean {
  return !outcome.startsWith('failed');
}
