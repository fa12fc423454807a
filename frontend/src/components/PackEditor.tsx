import { useState } from 'preact/hooks';
import * as bridge from '../bridge';
import { soundDisplayName } from '../format';
import type { SoundMapping, SoundPack } from '../types';
import { Dialog } from './Dialog';
import { MappingRow } from './MappingRow';

interface Props {
  // A pack of the editor's own: nothing it changes is stored before "Done".
  pack: SoundPack;
  onClose: () => void;
}

export function PackEditor({ pack, onClose }: Props) {
  const [draft, setDraft] = useState<SoundPack>(pack);

  const change = (fields: Partial<SoundPack>) => setDraft((d) => ({ ...d, ...fields }));
  const changeMapping = (index: number, f: (m: SoundMapping) => SoundMapping) =>
    setDraft((d) => ({ ...d, mappings: d.mappings.map((m, i) => (i === index ? f(m) : m)) }));

  const pickDefault = () =>
    bridge.PickDefaultSound().then(
      (path) => path && change({ defaultSound: path }),
      () => {},
    );

  const done = () => bridge.SavePack(draft).then(onClose, (e: unknown) => console.warn('SavePack:', e));

  return (
    <Dialog class="editor" onDismiss={onClose} label="Edit Sound Pack">
      <div class="dialog-header">
        <button onClick={onClose}>Cancel</button>
        <div class="dialog-title">Edit Sound Pack</div>
        <button class="accent" onClick={done}>
          Done
        </button>
      </div>
      <div class="dialog-body">
        <label class="field">
          <span>Name</span>
          <input type="text" name="name" value={draft.name} onInput={(e) => change({ name: e.currentTarget.value })} />
        </label>
        <label class="field">
          <span>Description</span>
          <input
            type="text"
            name="description"
            placeholder="Optional"
            value={draft.description ?? ''}
            onInput={(e) => change({ description: e.currentTarget.value })}
          />
        </label>
        <div class="field">
          <span>Default Sound</span>
          <div class="default-sound">
            <span class="sound-name" data-default-sound title={draft.defaultSound ?? ''}>
              {soundDisplayName(draft.defaultSound)}
            </span>
            <button onClick={pickDefault}>Browse</button>
            {draft.defaultSound && (
              <>
                <button
                  title="Play"
                  onClick={() => bridge.quietly(bridge.PreviewSound(draft.defaultSound ?? '', 1))}
                >
                  {'\u25B6'}
                </button>
                <button title="Clear" onClick={() => change({ defaultSound: undefined })}>
                  {'\u00D7'}
                </button>
              </>
            )}
          </div>
        </div>
        <div class="mapping-table">
          <div class="mapping-head">On</div>
          <div class="mapping-head">Event</div>
          <div class="mapping-head">Sounds</div>
          <div class="mapping-head">Volume</div>
          {draft.mappings.map((m, i) => (
            <MappingRow key={m.id || i} mapping={m} onChange={(f) => changeMapping(i, f)} />
          ))}
        </div>
      </div>
    </Dialog>
  );
}
