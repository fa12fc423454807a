import { useEffect, useState } from 'preact/hooks';
import * as bridge from '../bridge';
import { copyPack } from '../format';
import { reported } from '../notice';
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

  // Start from what is stored: the answer arrives as "config:changed".
  useEffect(() => bridge.quietly(bridge.RefreshConfig()), []);

  const cfg = config.value;
  if (!cfg) return null;
  const packs = cfg.soundPacks ?? [];

  return (
    <div class="sound-packs">
      <div class="toolbar">
        <button title="Import from ZIP" onClick={() => void reported(bridge.ImportPack(), 'The sound pack could not be imported')}>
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
          <button class="accent" onClick={() => void reported(bridge.CreateDefaultPack())}>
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
              onExport={() => void reported(bridge.ExportPack(p.id), 'The sound pack could not be exported')}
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
            void reported(bridge.DeletePack(id));
          }}
        />
      )}
      {browsing && <RepositoryBrowser onClose={() => setBrowsing(false)} />}
    </div>
  );
}
