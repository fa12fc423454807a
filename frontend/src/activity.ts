// Pure rules of the Activity tab: how an event reads, relative times, the timeline's days and its
// pages.
import { eventLabel } from './format';
import type { ActivityEvent } from './types';

// Events asked for per page, and the most one answer holds (the program's own bound).
export const PAGE_SIZE = 50;
export const MAX_PAGE = 1000;

// The events the filter offers, in the order the program lists them; "installed" is a
// deployment's test notification.
export const ACTIVITY_EVENTS = ['start', 'stop', 'question', 'permission_prompt', 'idle_prompt', 'pre_compact', 'installed'];

// An event's name as the timeline and its filter show it.
export function activityEventName(event: string): string {
  return event === 'installed' ? 'Hooks Installed' : eventLabel(event);
}

// What a waiting project is waiting with, as the tray says it: "api-server — asks a question".
const WAITING_PHRASES: Record<string, string> = {
  stop: 'finished',
  question: 'asks a question',
  permission_prompt: 'needs permission',
  idle_prompt: 'is waiting for input',
};

export function waitingPhrase(event: string): string {
  return Object.hasOwn(WAITING_PHRASES, event) ? WAITING_PHRASES[event] : event;
}

export function projectName(project: string): string {
  return project === '' ? '(no project)' : project;
}

// "just now", "3 min ago", "2 h ago", "4 d ago"; a time ahead of `now` (a clock set back) is "just now".
export function agoText(now: number, then: number): string {
  const s = Math.floor(Math.max(0, now - then) / 1000);
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} d ago`;
}

// The local calendar day of a time, as a key that sorts like the days.
export function dayKey(time: number): string {
  const d = new Date(time);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// "Today", "Yesterday", else the date in the user's locale ("Tuesday, February 24"), with the
// year when it is not this year's. Days are calendar days, so a 23- or 25-hour day changes nothing.
export function dayLabel(time: number, now: number, locale?: string): string {
  const key = dayKey(time);
  const today = new Date(now);
  if (key === dayKey(now)) return 'Today';
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1, 12);
  if (key === dayKey(yesterday.getTime())) return 'Yesterday';
  const d = new Date(time);
  const options: Intl.DateTimeFormatOptions = { weekday: 'long', month: 'long', day: 'numeric' };
  if (d.getFullYear() !== today.getFullYear()) options.year = 'numeric';
  return new Intl.DateTimeFormat(locale, options).format(d);
}

export interface Day {
  key: string;
  label: string;
  events: ActivityEvent[];
}

// The timeline's days, in the order the events come (newest first); a day is one group even when
// a clock set back puts its events apart.
export function groupByDay(events: readonly ActivityEvent[], now: number, locale?: string): Day[] {
  const days: Day[] = [];
  const byKey = new Map<string, Day>();
  for (const e of events) {
    const key = dayKey(e.time);
    let day = byKey.get(key);
    if (!day) {
      day = { key, label: dayLabel(e.time, now, locale), events: [] };
      byKey.set(key, day);
      days.push(day);
    }
    day.events.push(e);
  }
  return days;
}

// The time of day a row shows, in the user's locale.
export function timeText(time: number, locale?: string): string {
  return new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit' }).format(new Date(time));
}

// How many events a reload asks for: those shown and room for a page of new ones, so the older
// pages already shown stay.
export function reloadLimit(shown: number): number {
  return Math.min(MAX_PAGE, Math.max(PAGE_SIZE, shown + PAGE_SIZE));
}

// A timeline as far as it is loaded: newest first, and whether older events are left to page to.
export interface Loaded {
  events: ActivityEvent[];
  hasMore: boolean;
}

// A reload's answer (the newest reloadLimit events) put together with the list it replaces: new
// events come on top, the list does not grow older by itself, and an older page loaded while the
// answer was on its way stays. An answer that holds the whole record is taken as it is below the
// list's oldest event: what the list held beyond it is gone (cleared, or past the record's bounds).
export function mergeReload(shown: Loaded | null, answer: Loaded): Loaded {
  if (!shown || shown.events.length === 0) return { events: [...answer.events], hasMore: answer.hasMore };
  const oldest = shown.events[shown.events.length - 1].id;
  const lowest = answer.events.length > 0 ? answer.events[answer.events.length - 1].id : 0;
  if (answer.hasMore && lowest > oldest) {
    return { events: [...answer.events, ...shown.events.filter((e) => e.id < lowest)], hasMore: shown.hasMore };
  }
  const kept = answer.events.filter((e) => e.id >= oldest);
  return { events: kept, hasMore: answer.hasMore || kept.length < answer.events.length };
}

// The list with an older page after it. The page was asked for before `beforeId`; when the list no
// longer ends there (it was loaded anew meanwhile) the page belongs to another list: none.
export function withOlder(
  list: readonly ActivityEvent[],
  beforeId: number,
  page: readonly ActivityEvent[],
): ActivityEvent[] | null {
  if (list.length === 0 || list[list.length - 1].id !== beforeId) return null;
  return [...list, ...page.filter((e) => e.id < beforeId)];
}
