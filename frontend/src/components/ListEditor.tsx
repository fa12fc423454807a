import { listEditorAdd, without } from '../rules';
import { AddField, useEditorAdd } from './AddField';
import { ListItem } from './ListItem';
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
  const { typed, setTyped, add } = useEditorAdd(items, listEditorAdd, onChange);
  return (
    <div class="list-editor" data-list={name}>
      {items.length > 0 && (
        <div class="list-items">
          {items.map((item, i) => (
            <ListItem key={`${i}:${item}`} item={item} onRemove={() => onChange(without(items, item))} />
          ))}
        </div>
      )}
      <AddField class="list-field" name={name} placeholder={placeholder} value={typed} onInput={setTyped} onAdd={add}>
        {extraLabel && <button onClick={onExtra}>{extraLabel}</button>}
      </AddField>
    </div>
  );
}
