// The page's only way to the program: the operations of App, called through the shell's bridge,
// and the events the program sends. No other module touches window.zentrill.
import type {
  AboutInfo,
  ActivityFilter,
  ActivityView,
  AppConfig,
  ConfigChanges,
  DeployProgress,
  DeployTarget,
  ForwardSettings,
  ForwardTarget,
  ProjectSettings,
  RepositoryEntry,
  SoundPack,
} from './types';

interface ShellBridge {
  // Resolves with the operation's JSON result; rejects with an Error carrying the operation's
  // error text.
  call(op: string, ...args: unknown[]): Promise<unknown>;
  // Subscribes to a named event; answers the unsubscribe function.
  on?(event: string, fn: (...args: unknown[]) => void): () => void;
}

declare global {
  interface Window {
    zentrill?: ShellBridge;
  }
}

function bridge(): ShellBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.zentrill;
}

async function call<T>(op: string, ...args: unknown[]): Promise<T> {
  const b = bridge();
  if (!b) throw new Error('the settings page is not running inside Zentrill');
  try {
    return (await b.call(op, ...args)) as T;
  } catch (e) {
    throw e instanceof Error ? e : new Error(String(e));
  }
}

// Configuration, projects and service
export const GetConfig = () => call<AppConfig>('GetConfig');
export const RefreshConfig = () => call<AppConfig>('RefreshConfig');
export const UpdateConfig = (changes: ConfigChanges) => call<void>('UpdateConfig', changes);
export const SetPort = (port: number) => call<void>('SetPort', port);
export const RemoveProject = (id: string) => call<void>('RemoveProject', id);
export const UpdateProjectSettings = (p: ProjectSettings) => call<void>('UpdateProjectSettings', p);
export const IsAutoStartEnabled = () => call<boolean>('IsAutoStartEnabled');
export const SetAutoStart = (enabled: boolean) => call<void>('SetAutoStart', enabled);
export const GetServerStatus = () => call<string>('GetServerStatus');
export const RestartServer = () => call<void>('RestartServer');
export const SendTestNotification = () => call<void>('SendTestNotification');
export const GetAboutInfo = () => call<AboutInfo>('GetAboutInfo');
export const HideSettings = () => call<void>('HideSettings');

// Sound packs, dialogs and preview
export const SetActivePack = (id: string) => call<void>('SetActivePack', id);
export const AddPack = () => call<SoundPack>('AddPack');
export const DuplicatePack = (id: string) => call<SoundPack>('DuplicatePack', id);
export const SavePack = (pack: SoundPack) => call<void>('SavePack', pack);
export const DeletePack = (id: string) => call<void>('DeletePack', id);
export const CreateDefaultPack = () => call<void>('CreateDefaultPack');
export const ExportPack = (id: string) => call<void>('ExportPack', id);
export const ImportPack = () => call<void>('ImportPack');
export const PickSoundFiles = async () => (await call<string[] | null>('PickSoundFiles')) ?? [];
export const PickDefaultSound = async () => (await call<string | null>('PickDefaultSound')) ?? '';
export const PickFolder = async () => (await call<string | null>('PickFolder')) ?? '';
export const PreviewSound = (ref: string, volume: number) => call<void>('PreviewSound', ref, volume);

// Repository and deployment
export const RefreshRepository = () => call<void>('RefreshRepository');
export const GetRepositoryEntries = async () =>
  (await call<RepositoryEntry[] | null>('GetRepositoryEntries')) ?? [];
export const InstallRepoPack = (id: string) => call<void>('InstallRepoPack', id);
export const ListContainers = async (host: string) => (await call<string[] | null>('ListContainers', host)) ?? [];
export const ListUsers = async (host: string, container: string) =>
  (await call<string[] | null>('ListUsers', host, container)) ?? [];
export const ListWSLDistros = async () => (await call<string[] | null>('ListWSLDistros')) ?? [];
export const ListWSLUsers = async (distro: string) => (await call<string[] | null>('ListWSLUsers', distro)) ?? [];
export const Deploy = (target: DeployTarget) => call<void>('Deploy', target);
export const OpenWSLGuide = () => call<void>('OpenWSLGuide');

// The activity record
export const GetActivity = (filter: ActivityFilter) => call<ActivityView>('GetActivity', filter);
export const MarkSeen = (project: string) => call<void>('MarkSeen', project);
export const MarkAllSeen = () => call<void>('MarkAllSeen');
export const ClearHistory = () => call<void>('ClearHistory');

// --- forwarding ---
export const SaveForwarding = (settings: ForwardSettings) => call<void>('SaveForwarding', settings);
export const SendForwardTest = (target: ForwardTarget) => call<string>('SendForwardTest', target);

// Events. Outside the shell there is no event facility: the page then runs without them.
export function hasEvents(): boolean {
  return typeof bridge()?.on === 'function';
}

function subscribe(event: string, fn: (...args: unknown[]) => void): () => void {
  const b = bridge();
  return b?.on ? b.on(event, fn) : () => {};
}

// The configuration the program now uses, with its number: of two, the higher holds the later one.
export const onConfigChanged = (fn: (cfg: AppConfig, number?: number) => void) =>
  subscribe('config:changed', (cfg, number) => fn(cfg as AppConfig, typeof number === 'number' ? number : undefined));
export const onDeployProgress = (fn: (p: DeployProgress) => void) =>
  subscribe('deploy:progress', (p) => fn(p as DeployProgress));
export const onShowDeploy = (fn: () => void) => subscribe('show:deploy', () => fn());
// The record or its waiting projects changed: the page asks GetActivity again.
export const onActivityChanged = (fn: () => void) => subscribe('activity:changed', () => fn());
// The tray's entry of a waiting project: show that project's activity.
export const onShowActivity = (fn: (project: string) => void) =>
  subscribe('activity:show', (project) => fn(typeof project === 'string' ? project : ''));

// For calls whose failure the page does not show: the reason goes to the console only.
export function quietly(p: Promise<unknown>): void {
  p.catch((e: unknown) => console.warn(e instanceof Error ? e.message : e));
}
