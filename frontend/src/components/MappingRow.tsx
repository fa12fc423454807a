import * as bridge from '../bridge';
import { eventLabel, soundDisplayName, volumePercent } from '../format';
import type { SoundMapping } from '../types';

interface Props {
  mapping: SoundMapping;
  // Changes the editor's copy of this mapping; every change goes through the function given,
  // so answers of file dialogs apply to the copy as it is when they arrive.
  onChange: (f: (m: SoundMapping) => SoundMapping) => void;
}

// One line of the pack editor: four cells of the editor's grid.
export function MappingRow({ mapping: m, onChange }: Props) {
  const dim = m.enabled ? '' : ' dimmed';
  const addSounds = () =>
    bridge.PickSoundFiles().then(
      (paths) => paths.length > 0 && onChange((x) => ({ ...x, sounds: [...x.sounds, ...paths] })),
      () => {},
    );
  return (
    <>
      <div class={`mapping-cell${dim}`} data-event={m.event}>
        <input
          type="checkbox"
          name={`enabled-${m.event}`}
          checked={m.enabled}
          onChange={(e) => {
            const on = e.currentTarget.checked;
            onChange((x) => ({ ...x, enabled: on }));
          }}
        />
      </div>
      <div class={`mapping-cell${dim}`}>
        <span>{eventLabel(m.event)}</span>
      </div>
      <div class={`mapping-cell sounds${dim}`} data-sounds={m.event}>
        {m.sounds.map((s, i) => (
          <div class="sound-line" key={i}>
            <span class="sound-name" title={s}>
              {soundDisplayName(s)}
            </span>
            <button title="Play" onClick={() => bridge.quietly(bridge.PreviewSound(s, m.volume))}>
              {'\u25B6'}
            </button>
            <button
              title="Remove"
              onClick={() => onChange((x) => ({ ...x, sounds: x.sounds.filter((_, j) => j !== i) }))}
            >
              {'\u2212'}
            </button>
          </div>
        ))}
        <button class="add-sound" onClick={addSounds}>
          + Add
        </button>
      </div>
      <div class={`mapping-cell${dim}`}>
        <div class="volume">
        <input
          type="range"
          name={`volume-${m.event}`}
          min={0}
          max={1}
          step={0.05}
          value={m.volume}
          onInput={(e) => {
            const v = Number.parseFloat(e.currentTarget.value);
            onChange((x) => ({ ...x, volume: v }));
          }}
        />
        <span class="volume-value">{volumePercent(m.volume)}</span>
        </div>
      </div>
    </>
  );
}
