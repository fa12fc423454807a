import { useEffect, useRef, useState } from 'preact/hooks';
import * as bridge from '../bridge';
import { copyPack } from '../format';
import { config } from '../state';
import type { SoundPack } from '../types';
import { DeleteConfirmation } from './DeleteConfirmation';
import { PackEditor } from './PackEditor';
import { PackRow } from './PackRow';
import { RepositoryBrowser } from './RepositoryBrowser';

export function SoundPacksTab() {
  const [editing, setEditing] = useState<SoundPack | null>(null);
  const [browsing, setBrowsing] = useState(false);
  const [deleting, setDeleting] = useState<SoundPack | null>(null);

  // Escape closes the topmost box only.
  const open = useRef({ editing, browsing, deleting });
  open.current = { editing, browsing, deleting };
  useEffect(() => {
    // Start from what is stored: the answer arrives as "config:changed".
    bridge.quietly(bridge.RefreshConfig());
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      if (open.current.deleting) setDeleting(null);
      else if (open.current.editing) setEditing(null);
      // The repository browser handles Escape itself, since it knows about its own inner dialog.
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const cfg = config.value;
  if (!cfg) return null;
  const packs = cfg.soundPacks ?? [];

  return (
    <div class="sound-packs">
      <div class="toolbar">
        <button title="Import from ZIP" onClick={() => bridge.quietly(bridge.ImportPack())}>
          {'\u2193 Import'}
        </button>
        <button title="Browse online packs" onClick={() => setBrowsing(true)}>
          {'\u{1F310} Browse'}
        </button>
        <button title="Add new pack" onClick={() => bridge.AddPack().then(setEditing, () => {})}>
          + Add
        </button>
      </div>
      {packs.length === 0 ? (
        <div class="empty">
          <div class="secondary">No sound packs</div>
          <button class="accent" onClick={() => bridge.quietly(bridge.CreateDefaultPack())}>
            Create Default Pack
          </button>
        </div>
      ) : (
        <div class="pack-list">
          {packs.map((p) => (
            <PackRow
              key={p.id}
              pack={p}
              active={p.id === cfg.activePackId}
              canDelete={packs.length > 1}
              onExport={() => bridge.quietly(bridge.ExportPack(p.id))}
              onDuplicate={() => bridge.DuplicatePack(p.id).then(setEditing, () => {})}
              onEdit={() => setEditing(copyPack(p))}
              onDelete={() => setDeleting(p)}
            />
          ))}
        </div>
      )}
      {editing && <PackEditor pack={editing} onClose={() => setEditing(null)} />}
      {deleting && (
        <DeleteConfirmation
          name={deleting.name}
          onCancel={() => setDeleting(null)}
          onConfirm={() => {
            const id = deleting.id;
            setDeleting(null);
            bridge.quietly(bridge.DeletePack(id));
          }}
        />
      )}
      {browsing && <RepositoryBrowser onClose={() => setBrowsing(false)} />}
    </div>
  );
}
