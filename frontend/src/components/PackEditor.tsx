import { useState } from 'preact/hooks';
import * as bridge from '../bridge';
import { packEdited, soundDisplayName } from '../format';
import { reported } from '../notice';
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
  // Whether "Discard changes?" is asked.
  const [asking, setAsking] = useState(false);

  const change = (fields: Partial<SoundPack>) => setDraft((d) => ({ ...d, ...fields }));
  const changeMapping = (index: number, f: (m: SoundMapping) => SoundMapping) =>
    setDraft((d) => ({ ...d, mappings: d.mappings.map((m, i) => (i === index ? f(m) : m)) }));

  const pickDefault = () =>
    bridge.PickDefaultSound().then(
      (path) => path && change({ defaultSound: path }),
      () => {},
    );

  const done = () => void reported(bridge.SavePack(draft)).then((saved) => saved && onClose());
  // Cancel, Escape and a click beside the editor: edits are not thrown away unasked.
  const leave = () => (packEdited(pack, draft) ? setAsking(true) : onClose());

  return (
    <>
      <Dialog class="editor" onDismiss={leave} label="Edit Sound Pack">
        <div class="dialog-header">
          <button onClick={leave}>Cancel</button>
          <div class="dialog-title">Edit Sound Pack</div>
          <button class="accent" onClick={done}>
            Done
          </button>
        </div>
        <div class="dialog-body">
          <label class="field">
            <span>Name</span>
            <input
              type="text"
              name="name"
              value={draft.name}
              onInput={(e) => change({ name: e.currentTarget.value })}
            />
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
      {asking && (
        <Dialog class="confirm" onDismiss={() => setAsking(false)} label="Discard changes">
          <div>
            Discard changes to <b>{pack.name}</b>?
          </div>
          <div class="secondary small confirm-note">The changes made in the editor will be lost.</div>
          <div class="confirm-buttons">
            <button onClick={() => setAsking(false)}>Keep Editing</button>
            <button class="danger" onClick={onClose}>
              Discard
            </button>
          </div>
        </Dialog>
      )}
    </>
  );
}
