import { notices } from '../notice';

// Failures the user must learn of, over everything else at the foot of the window, until dismissed.
export function NoticeBar() {
  const lines = notices.value;
  if (lines.length === 0) return null;
  return (
    <div class="notice" role="alert">
      <span class="notice-symbol">{'\u26A0'}</span>
      <div class="notice-lines">
        {lines.map((text) => (
          <div class="notice-text" key={text}>
            {text}
          </div>
        ))}
      </div>
      <button class="icon plain" title="Dismiss" onClick={() => (notices.value = [])}>
        {'\u00D7'}
      </button>
    </div>
  );
}
