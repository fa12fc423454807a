import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import type { EditorAdd } from '../rules';

interface Props {
  value: string;
  onInput: (text: string) => void;
  onAdd: () => void;
  class: string;
  name?: string;
  placeholder: string;
  children?: ComponentChildren;
}

// The text field and "Add" button under a list; Enter in the field adds as the button does.
export function AddField({ value, onInput, onAdd, class: cls, name, placeholder, children }: Props) {
  return (
    <div class="list-add">
      <input
        type="text"
        class={cls}
        name={name}
        placeholder={placeholder}
        value={value}
        onInput={(e) => onInput(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') onAdd();
        }}
      />
      <button onClick={onAdd}>Add</button>
      {children}
    </div>
  );
}

// The typed text of a list or tag editor and its "Add": `rule` gives the list to report, if any,
// and whether the field is emptied. The owner stores the list and the editor shows what comes back.
export function useEditorAdd(
  items: string[],
  rule: (list: readonly string[], typed: string) => EditorAdd,
  onChange: (list: string[]) => void,
) {
  const [typed, setTyped] = useState('');
  const add = () => {
    const r = rule(items, typed);
    if (r.clear) setTyped('');
    if (r.list) onChange(r.list);
  };
  return { typed, setTyped, add };
}
