import { tagEditorAdd, without } from '../rules';
import { AddField, useEditorAdd } from './AddField';
import '../panels.css';

interface Props {
  items: string[];
  placeholder: string;
  onChange: (list: string[]) => void;
  name?: string;
}

// Short words such as file extensions, shown as tags. Like the list editor it only reports.
export function TagEditor({ items, placeholder, onChange, name }: Props) {
  const { typed, setTyped, add } = useEditorAdd(items, tagEditorAdd, onChange);
  return (
    <div class="tag-editor" data-list={name}>
      {items.length > 0 && (
        <div class="tags">
          {items.map((item, i) => (
            <span class="tag" key={`${i}:${item}`} data-item={item}>
              {item}
              <button class="tag-remove" title="Remove" onClick={() => onChange(without(items, item))}>
                {'\u00D7'}
              </button>
            </span>
          ))}
        </div>
      )}
      <AddField class="tag-field" name={name} placeholder={placeholder} value={typed} onInput={setTyped} onAdd={add} />
    </div>
  );
}
