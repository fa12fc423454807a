// Pure rules behind the configuration holder, the repository browser, the list editors, the token
// menu and the deploy dialog, kept apart from the components so they can be checked without a page.
import type { DeployProgress, DeployTarget, RepositoryEntry, SoundPack } from './types';

// Announcements of the configuration may overtake one another; each carries its configuration's
// number, and one older than what is shown is dropped. One without a number is taken as it comes.
export function isStale(shown: number | null, incoming: number | undefined): boolean {
  return shown !== null && incoming !== undefined && incoming < shown;
}

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB'];

// 1023 → "1023 B", 1536 → "1.5 KB", 1048576 → "1.0 MB".
export function sizeText(bytes: number | null | undefined): string {
  if (!bytes) return '0 B';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${unit === 0 ? value.toFixed(0) : value.toFixed(1)} ${SIZE_UNITS[unit]}`;
}

export function isInstalled(entry: RepositoryEntry, packs: readonly SoundPack[] | null | undefined): boolean {
  return (packs ?? []).some((p) => p.repositoryPackId === entry.packId);
}

// The repository list dialog's "Add": the address to store, or the message to show.
export function checkRepositoryURL(typed: string, list: readonly string[]): { url: string } | { error: string } {
  const url = typed.trim();
  if (url === '') return { error: 'URL cannot be empty' };
  if (!url.startsWith('http://') && !url.startsWith('https://')) {
    return { error: 'URL must start with http:// or https://' };
  }
  try {
    new URL(url);
  } catch {
    return { error: 'Invalid URL' };
  }
  if (list.includes(url)) return { error: 'URL already added' };
  return { url };
}

// What an "Add" of a list or tag editor does: `list` is the new list to report (absent when
// nothing changes), `clear` whether the field is emptied.
export interface EditorAdd {
  list?: string[];
  clear: boolean;
}

export function listEditorAdd(list: readonly string[], typed: string): EditorAdd {
  const item = typed.trim();
  if (item === '' || list.includes(item)) return { clear: true };
  return { list: [...list, item], clear: true };
}

export function tagEditorAdd(list: readonly string[], typed: string): EditorAdd {
  let item = typed.trim().toLowerCase();
  if (item === '') return { clear: false };
  if (item.startsWith('.')) item = item.slice(1);
  if (item === '' || list.includes(item)) return { clear: true };
  return { list: [...list, item], clear: true };
}

export function without(list: readonly string[], item: string): string[] {
  return list.filter((x) => x !== item);
}

export function hexToken(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export type HostMode = 'local' | 'ssh' | 'wsl';

// The deploy dialog's form, as far as the target depends on it.
export interface DeployForm {
  mode: HostMode;
  address: string;
  docker: boolean;
  container: string;
  containerUser: string;
  distro: string;
  distroUser: string;
}

// The form as the dialog opens: this machine, no container.
export const EMPTY_DEPLOY_FORM: DeployForm = {
  mode: 'local',
  address: '',
  docker: false,
  container: '',
  containerUser: '',
  distro: '',
  distroUser: '',
};

export function formComplete(f: DeployForm): boolean {
  if (f.mode === 'wsl') return f.distro !== '' && f.distroUser !== '';
  if (f.mode === 'ssh' && f.address.trim() === '') return false;
  if (f.docker && (f.container === '' || f.containerUser === '')) return false;
  return true;
}

export function deployTarget(f: DeployForm, port: number): DeployTarget {
  const wsl = f.mode === 'wsl';
  const ssh = f.mode === 'ssh';
  const docker = !wsl && f.docker;
  return {
    type: wsl ? 'wsl' : ssh ? (docker ? 'docker-remote' : 'ssh') : docker ? 'docker-local' : 'local',
    host: ssh ? f.address.trim() : '',
    containerName: docker ? f.container : '',
    containerUser: wsl ? f.distroUser : docker ? f.containerUser : '',
    distroName: wsl ? f.distro : '',
    port,
  };
}

export function deployHeading(t: DeployTarget): string {
  switch (t.type) {
    case 'wsl':
      return `Deploying to WSL ${t.distroName}`;
    case 'docker-remote':
      return `Deploying to container ${t.containerName} on ${t.host}`;
    case 'docker-local':
      return `Deploying to container ${t.containerName}`;
    case 'ssh':
      return `Deploying to ${t.host}`;
    default:
      return 'Deploying locally';
  }
}

export function isErrorLine(p: DeployProgress): boolean {
  return p.isError || p.line.startsWith('ERROR:');
}

// One of the deploy dialog's lists: the answer of `fetch` and what is chosen afterwards. The
// choice is always one of the list: a list that keeps it leaves it, otherwise its first entry is
// chosen, and an empty list chooses nothing, so that a container gone away cannot be deployed to.
// On failure the list is `fallback` (users fall back to "root").
export async function listing(
  fetch: () => Promise<string[]>,
  chosen: string,
  fallback: readonly string[],
): Promise<{ list: string[]; chosen: string }> {
  let list: string[];
  try {
    list = await fetch();
  } catch {
    list = [...fallback];
  }
  return { list, chosen: list.includes(chosen) ? chosen : (list[0] ?? '') };
}
