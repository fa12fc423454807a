import { useEffect, useRef, useState } from 'preact/hooks';
import * as bridge from '../bridge';
import { reported } from '../notice';
import { hexToken } from '../rules';
import { config } from '../state';
import '../panels.css';

function store(token: string) {
  void reported(bridge.UpdateConfig({ authToken: token }));
}

async function copyText(text: string) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // The custom scheme may not count as a secure context; the older way still reaches the
    // clipboard from a user's click.
    const area = document.createElement('textarea');
    area.value = text;
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  }
}

// The auth token: a masked field with a small menu. The token goes nowhere but the field, the
// clipboard on request and UpdateConfig — no title, tooltip or console line carries it.
export function TokenField() {
  const cfg = config.value;
  const [text, setText] = useState(cfg?.authToken ?? '');
  const [menuAt, setMenuAt] = useState<{ top: number; right: number } | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  // The field's text when it took the focus; null while it has none. A token being typed stays
  // until it is stored or the field is left, whatever configuration arrives meanwhile.
  const atFocus = useRef<string | null>(null);
  const stored = cfg?.authToken ?? '';

  useEffect(() => {
    if (atFocus.current === null) setText(stored);
  }, [cfg]);

  useEffect(() => {
    if (!menuAt) return;
    const onDown = (e: MouseEvent) => {
      const t = e.target as Node;
      if (menu.current?.contains(t) || button.current?.contains(t)) return;
      setMenuAt(null);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [menuAt]);

  const toggleMenu = () => {
    if (menuAt || !button.current) {
      setMenuAt(null);
      return;
    }
    const r = button.current.getBoundingClientRect();
    setMenuAt({ top: r.bottom + 4, right: document.documentElement.clientWidth - r.right });
  };

  const act = (fn: () => void) => () => {
    setMenuAt(null);
    fn();
  };

  return (
    <div class="token">
      <input
        type="password"
        class="mono token-field"
        name="authToken"
        placeholder="Not set"
        autocomplete="off"
        spellcheck={false}
        value={text}
        onInput={(e) => setText(e.currentTarget.value)}
        onFocus={(e) => (atFocus.current = e.currentTarget.value)}
        onBlur={(e) => {
          const value = e.currentTarget.value;
          const before = atFocus.current;
          atFocus.current = null;
          // Left unchanged: what is stored now shows (it may have changed meanwhile).
          if (value !== before) store(value);
          else setText(stored);
        }}
      />
      <button ref={button} class="token-menu-button" aria-haspopup="menu" onClick={toggleMenu}>
        ...
      </button>
      {menuAt && (
        <div ref={menu} class="menu" role="menu" style={{ top: `${menuAt.top}px`, right: `${menuAt.right}px` }}>
          <button
            role="menuitem"
            onClick={act(() => {
              const token = hexToken(crypto.getRandomValues(new Uint8Array(16)));
              setText(token);
              store(token);
            })}
          >
            Generate
          </button>
          {text !== '' && (
            <>
              <div class="menu-separator" role="separator" />
              <button role="menuitem" onClick={act(() => void copyText(text))}>
                Copy
              </button>
              <button
                role="menuitem"
                class="danger-text"
                onClick={act(() => {
                  setText('');
                  store('');
                })}
              >
                Clear
              </button>
            </>
          )}
        </div>
      )}
    </div>
  );
}
