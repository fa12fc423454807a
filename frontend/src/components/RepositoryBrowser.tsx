import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import * as bridge from '../bridge';
import { errorText } from '../format';
import { reported } from '../notice';
import { isInstalled, sizeText } from '../rules';
import { config } from '../state';
import type { RepositoryEntry } from '../types';
import { Dialog } from './Dialog';
import { RepositoryListDialog } from './RepositoryListDialog';
import '../panels.css';

interface Props {
  onClose: () => void;
}

// The online pack browser: what the configured repositories offer, installed with a click.
export function RepositoryBrowser({ onClose }: Props) {
  const [entries, setEntries] = useState<RepositoryEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [installing, setInstalling] = useState<string | null>(null);
  const [listOpen, setListOpen] = useState(false);
  // Loads may overlap (refresh, then the list dialog closing): the newest one decides. The
  // program answers a load asked for during another once that one ended, for the addresses as
  // they are then, so the newest answer is never older than another.
  const loads = useRef(0);
  const gone = useRef(false);

  const load = useCallback(async () => {
    const mine = ++loads.current;
    setLoading(true);
    try {
      await bridge.RefreshRepository();
      const got = await bridge.GetRepositoryEntries();
      if (!gone.current && mine === loads.current) setEntries(got);
    } catch (e) {
      console.warn('Failed to refresh repository:', errorText(e));
    } finally {
      if (!gone.current && mine === loads.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    gone.current = false;
    void load();
    return () => {
      gone.current = true;
    };
  }, [load]);

  const install = async (id: string) => {
    setInstalling(id);
    await reported(bridge.InstallRepoPack(id), 'The sound pack could not be installed');
    if (!gone.current) setInstalling(null);
  };

  const packs = config.value?.soundPacks ?? [];

  return (
    <>
      <Dialog class="browser" onDismiss={onClose} label="Browse Sound Packs">
        <div class="dialog-header">
          <button onClick={onClose}>Done</button>
          <div class="dialog-title">Browse Sound Packs</div>
          <button class="icon plain" title="Repository settings" onClick={() => setListOpen(true)}>
            {'\u2699'}
          </button>
          <button class="icon plain" title="Refresh" disabled={loading} onClick={() => void load()}>
            {'\u21BB'}
          </button>
        </div>
        <div class="dialog-body">
          {loading ? (
            <div class="empty">
              <div class="spinner" />
              <div class="secondary">Loading...</div>
            </div>
          ) : entries.length === 0 ? (
            <div class="empty">
              <div class="empty-symbol">{'\u{1F508}'}</div>
              <div class="secondary">No packs available</div>
              <button onClick={() => setListOpen(true)}>Add a repository...</button>
            </div>
          ) : (
            <div class="repo-list">
              {entries.map((e) => (
                <div class="repo-row" key={e.id} data-entry={e.id}>
                  <div class="repo-text">
                    <div>
                      <span class="repo-name">{e.name}</span>
                      {e.version && <span class="badge">v{e.version}</span>}
                    </div>
                    {e.description && <div class="repo-description">{e.description}</div>}
                    <div class="repo-facts secondary small">
                      {[
                        e.author ? <span>{e.author}</span> : null,
                        e.size ? <span>{sizeText(e.size)}</span> : null,
                        <i>{e.repoName}</i>,
                      ]
                        .filter((x) => x !== null)
                        .flatMap((x, i) => (i === 0 ? [x] : [' \u00B7 ', x]))}
                    </div>
                  </div>
                  <div class="repo-action">
                    {isInstalled(e, packs) ? (
                      <span class="secondary installed">Installed</span>
                    ) : installing === e.id ? (
                      <div class="spinner small-spinner" />
                    ) : (
                      <button class="accent" disabled={installing !== null} onClick={() => void install(e.id)}>
                        Install
                      </button>
                    )}
                  </div>
                </div>
              ))}
            </div>
          )}
        </div>
      </Dialog>
      {listOpen && (
        <RepositoryListDialog
          onClose={() => {
            setListOpen(false);
            void load();
          }}
        />
      )}
    </>
  );
}
