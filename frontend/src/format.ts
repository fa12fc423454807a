// Pure helpers for what the page shows.
import type { SoundPack } from './types';

// How a sound reference reads in the pack editor: "bundle:nature/stop.wav" → "stop",
// "/home/u/permission_prompt.wav" → "permission prompt".
export function soundDisplayName(ref: string | null | undefined): string {
  if (!ref) return 'None';
  let name = ref.startsWith('bundle:') ? ref.slice('bundle:'.length) : ref;
  name = name.slice(name.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  // A dot in front is a hidden file's name, not an extension.
  if (dot > 0) name = name.slice(0, dot);
  return name.replaceAll('_', ' ');
}

// The port field shows a listening error without the "Error:" that error objects put in front.
export function portErrorText(message: string): string {
  return message.replace(/^Error:\s*/, '');
}

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// A build date such as "2026-02-26T16:57:55Z" as a long date in the user's locale
// ("February 26, 2026"). Text that is no date is shown as it came.
export function formatLongDate(iso: string, locale?: string, timeZone?: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return new Intl.DateTimeFormat(locale, { year: 'numeric', month: 'long', day: 'numeric', timeZone }).format(d);
}

const EVENT_LABELS: Record<string, string> = {
  start: 'Start',
  stop: 'Stop',
  question: 'Question',
  permission_prompt: 'Permission Prompt',
  idle_prompt: 'Idle Prompt',
  pre_compact: 'Pre-Compact',
};

export function eventLabel(event: string): string {
  return Object.hasOwn(EVENT_LABELS, event) ? EVENT_LABELS[event] : event;
}

export function volumePercent(volume: number): string {
  return `${Math.round(volume * 100)}%`;
}

// The editor works on a copy that shares no list with the stored pack.
export function copyPack(p: SoundPack): SoundPack {
  return { ...p, mappings: p.mappings.map((m) => ({ ...m, sounds: [...m.sounds] })) };
}

// Whether the editor's draft differs from the pack it started from, so that closing it would lose
// something. An optional text left empty counts as absent.
export function packEdited(pack: SoundPack, draft: SoundPack): boolean {
  const text = (t: string | null | undefined) => t || null;
  const shape = (p: SoundPack) =>
    JSON.stringify([
      p.name,
      text(p.description),
      text(p.defaultSound),
      p.mappings.map((m) => [m.event, m.enabled, m.volume, m.sounds]),
    ]);
  return shape(pack) !== shape(draft);
}

// The sound gap as typed: seconds from 0 to 3600 (a fraction allowed), or null for anything else.
export function parseGapSeconds(text: string): number | null {
  if (!/^\s*\d+(\.\d+)?\s*$/.test(text)) return null;
  const n = Number(text);
  return n >= 0 && n <= 3600 ? n : null;
}

// A time of day as the program stores it ("H:MM" or "HH:MM"), or null.
export function parseTimeOfDay(text: string): string | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec(text);
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  return h <= 23 && min <= 59 ? `${String(h).padStart(2, '0')}:${m[2]}` : null;
}
