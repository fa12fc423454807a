// State shared by the whole page.
import { signal } from '@preact/signals';
import type { AppConfig } from './types';

// The last configuration the program sent; null until GetConfig has answered.
export const config = signal<AppConfig | null>(null);

export type TabKey = 'general' | 'soundPacks' | 'projects' | 'security' | 'fileAccess' | 'about';

export const TABS: ReadonlyArray<{ key: TabKey; label: string }> = [
  { key: 'general', label: 'General' },
  { key: 'soundPacks', label: 'Sound Packs' },
  { key: 'projects', label: 'Projects' },
  { key: 'security', label: 'Security' },
  { key: 'fileAccess', label: 'File Access' },
  { key: 'about', label: 'About' },
];

export const currentTab = signal<TabKey>('general');
