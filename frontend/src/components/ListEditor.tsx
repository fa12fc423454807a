import { useState } from 'preact/hooks';
import { listEditorAdd, without } from '../rules';
import '../panels.css';

interface Props {
  items: string[];
  placeholder: string;
  onChange: (list: string[]) => void;
  name?: string;
  extraLabel?: string;
  onExtra?: () => void;
}

// Addresses or folders, one a line. A changed list is only reported: the owner stores it and
// the editor shows what comes back in the configuration.
export function ListEditor({ items, placeholder, onChange, name, extraLabel, onExtra }: Props) {
  const [typed, setTyped] = useState('');
  const add = () => {
    const r = listEditorAdd(items, typed);
    if (r.clear) setTyped('');
    if (r.list) onChange(r.list);
  };
  return (
    <div class="list-editor" data-list={name}>
      {items.length > 0 && (
        <div class="list-items">
          {items.map((item, i) => (
            <div class="list-item" key={`${i}:${item}`} data-item={item}>
              <span class="mono list-text" title={item}>
                {item}
              </span>
              <button class="icon plain danger-icon" title="Remove" onClick={() => onChange(without(items, item))}>
                {'\u00D7'}
              </button>
            </div>
          ))}
        </div>
      )}
      <div class="list-add">
        <input
          type="text"
          class="list-field"
          name={name}
          placeholder={placeholder}
          value={typed}
          onInput={(e) => setTyped(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') add();
          }}
        />
        <button onClick={add}>Add</button>
        {extraLabel && <button onClick={onExtra}>{extraLabel}</button>}
      </div>
    </div>
  );
}
