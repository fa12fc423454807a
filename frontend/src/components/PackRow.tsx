import type { SoundPack } from '../types';

interface Props {
  pack: SoundPack;
  active: boolean;
  canDelete: boolean;
  onExport: () => void;
  onDuplicate: () => void;
  onEdit: () => void;
  onDelete: () => void;
}

export function PackRow({ pack, active, canDelete, onExport, onDuplicate, onEdit, onDelete }: Props) {
  return (
    <div class={`pack-row${active ? ' active' : ''}`} data-pack={pack.id}>
      <div class="pack-text">
        <div class="pack-name">{pack.name}</div>
        {pack.description && (
          <div class="pack-description" title={pack.description}>
            {pack.description}
          </div>
        )}
      </div>
      <div class="pack-actions">
        <button class="icon" title="Export" onClick={onExport}>
          {'\u2191'}
        </button>
        <button class="icon" title="Duplicate" onClick={onDuplicate}>
          {'\u2630'}
        </button>
        <button class="icon" title="Edit" onClick={onEdit}>
          {'\u270E'}
        </button>
        <button class="icon danger-icon" title="Delete" disabled={!canDelete} onClick={onDelete}>
          {'\u{1F5D1}'}
        </button>
      </div>
    </div>
  );
}
