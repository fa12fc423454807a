// State shared by the whole page.
import { signal } from '@preact/signals';
import { isStale } from './rules';
import type { AppConfig } from './types';

// The configuration the program uses, as it last told; null until it first did.
export const config = signal<AppConfig | null>(null);

// The number of the configuration shown; null until a numbered one arrived.
let shownNumber: number | null = null;

// A configuration from the program: shown unless it is older than the one shown.
export function receiveConfig(cfg: AppConfig, number?: number): void {
  if (isStale(shownNumber, number)) return;
  if (number !== undefined) shownNumber = number;
  config.value = cfg;
}

export type TabKey =
  | 'general'
  | 'activity'
  | 'away'
  | 'soundPacks'
  | 'projects'
  | 'security'
  | 'fileAccess'
  | 'about';

export const TABS: ReadonlyArray<{ key: TabKey; label: string }> = [
  { key: 'general', label: 'General' },
  { key: 'activity', label: 'Activity' },
  { key: 'away', label: 'Away' },
  { key: 'soundPacks', label: 'Sound Packs' },
  { key: 'projects', label: 'Projects' },
  { key: 'security', label: 'Security' },
  { key: 'fileAccess', label: 'File Access' },
  { key: 'about', label: 'About' },
];

export const currentTab = signal<TabKey>('general');

// The Activity tab's filters: kept across visits, and set from outside by "activity:show".
export interface ActivityShown {
  project: string; // empty: every project
  event: string; // empty: every event
}
export const activityShown = signal<ActivityShown>({ project: '', event: '' });

// The Activity tab on one project's timeline.
export function showActivity(project: string): void {
  activityShown.value = { project, event: '' };
  currentTab.value = 'activity';
}

// The deploy dialog is open. Set from outside by "show:deploy", which may come before the first
// drawing (the tray's entry while the window's process starts).
export const deployOpen = signal(false);
