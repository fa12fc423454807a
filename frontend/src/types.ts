// Records exchanged with the program, by their JSON keys. Optional texts may arrive as null or
// be left out.

export type EventType = string;

export interface SoundMapping {
  id: string;
  event: EventType;
  sounds: string[];
  enabled: boolean;
  volume: number;
}

export interface SoundPack {
  id: string;
  name: string;
  description?: string | null;
  defaultSound?: string | null;
  mappings: SoundMapping[];
  repositoryPackId?: string | null;
}

export interface ProjectSettings {
  id: string;
  projectName: string;
  soundPackId?: string | null;
  soundsEnabled: boolean;
  fileAccessEnabled: boolean;
}

// A place events go while the user is away: an ntfy topic or a webhook. Its address and token may
// be secrets: never put in a title, tooltip or console line.
export type ForwardKind = 'ntfy' | 'webhook';
export interface ForwardTarget {
  id: string;
  name: string;
  kind: ForwardKind;
  enabled: boolean;
  url: string;
  token: string;
  headers: string[];
  events: string[];
}

export type ForwardWhen = 'away' | 'always' | 'never';
export interface ForwardSettings {
  when: ForwardWhen;
  idleMinutes: number;
  targets: ForwardTarget[];
}

export interface AppConfig {
  port: number;
  soundsEnabled: boolean;
  notificationsEnabled: boolean;
  whitelistEnabled: boolean;
  whitelistIPs: string[];
  activePackId?: string | null;
  soundPacks: SoundPack[];
  fileAccessEnabled: boolean;
  allowedExtensions: string[];
  allowedFolders: string[];
  maxFileSizeMB?: number;
  authToken: string;
  localhostOnly: boolean;
  projectSettings: ProjectSettings[];
  repositoryURLs: string[];
  groupNotifications?: boolean;
  soundGapSeconds?: number;
  dndLetUrgentThrough?: boolean;
  quietHoursEnabled?: boolean;
  quietHoursFrom?: string;
  quietHoursTo?: string;
  mutedUntil?: number;
  forwarding?: ForwardSettings;
}

// The keys that UpdateConfig applies; any others are ignored by the program.
export interface ConfigChanges {
  soundsEnabled?: boolean;
  notificationsEnabled?: boolean;
  localhostOnly?: boolean;
  whitelistEnabled?: boolean;
  fileAccessEnabled?: boolean;
  authToken?: string;
  whitelistIPs?: string[];
  allowedExtensions?: string[];
  allowedFolders?: string[];
  maxFileSizeMB?: number;
  repositoryURLs?: string[];
  groupNotifications?: boolean;
  soundGapSeconds?: number;
  dndLetUrgentThrough?: boolean;
  quietHoursEnabled?: boolean;
  quietHoursFrom?: string;
  quietHoursTo?: string;
}

export interface AboutInfo {
  version: string;
  buildDate: string;
  runtimeVersion: string;
  platform: string;
}

export interface RepositoryEntry {
  id: string;
  repoName: string;
  name: string;
  description?: string;
  author?: string;
  version?: string;
  size?: number;
  url: string;
  packId: string;
}

export type DeployTargetType = 'local' | 'ssh' | 'docker-local' | 'docker-remote' | 'wsl';

export interface DeployTarget {
  type: DeployTargetType;
  host: string;
  containerName: string;
  containerUser: string;
  distroName: string;
  port: number;
  authToken?: string;
}

export interface DeployProgress {
  line: string;
  isError: boolean;
  done: boolean;
  success: boolean;
}

// One event of the activity record.
export interface ActivityEvent {
  id: number;
  time: number; // milliseconds since the epoch
  project: string;
  event: string;
  message: string;
  client: string; // the caller's address
  muted: boolean; // neither a sound nor a notification was allowed for it
}

// GetActivity's argument: the events older than `beforeId` (0: from the newest), newest first.
export interface ActivityFilter {
  project: string;
  event: string;
  beforeId: number;
  limit: number;
}

export interface ActivityView {
  events: ActivityEvent[];
  waiting: ActivityEvent[];
  projects: string[];
  hasMore: boolean;
}
