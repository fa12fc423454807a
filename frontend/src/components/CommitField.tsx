import { useEffect, useRef, useState } from 'preact/hooks';

interface Props {
  value: string;
  // Stores the text; answers false when it refuses it, and the field shows the stored value again.
  onCommit: (text: string) => boolean | void;
  // Reports the text as typed, before it is stored (a test sends what the fields show).
  onDraft?: (text: string) => void;
  name?: string;
  type?: 'text' | 'password';
  placeholder?: string;
  multiline?: boolean;
}

// A text field over a stored value: what the user types stays while the field has the focus, and
// is stored when it is left or Enter is pressed; otherwise it shows the stored value. Never puts its
// text in a title or tooltip, since it may hold a secret.
export function CommitField({ value, onCommit, onDraft, name, type = 'text', placeholder, multiline }: Props) {
  const [text, setText] = useState(value);
  const focused = useRef(false);
  useEffect(() => {
    if (!focused.current) setText(value);
  }, [value]);
  const commit = (t: string) => {
    if (t !== value && onCommit(t) === false) setText(value);
  };
  const common = {
    name,
    placeholder,
    value: text,
    spellcheck: false,
    autocomplete: 'off',
    onFocus: () => (focused.current = true),
    onBlur: (e: Event) => {
      focused.current = false;
      commit((e.currentTarget as HTMLInputElement).value);
    },
    onInput: (e: Event) => {
      const t = (e.currentTarget as HTMLInputElement).value;
      setText(t);
      onDraft?.(t);
    },
  };
  if (multiline) return <textarea {...common} rows={2} />;
  return (
    <input
      {...common}
      type={type}
      onKeyDown={(e) => {
        if (e.key === 'Enter') commit(e.currentTarget.value);
      }}
    />
  );
}
