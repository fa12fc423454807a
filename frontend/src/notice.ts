// The notice at the foot of the window: failures the user must learn of, shown until dismissed.
import { signal } from '@preact/signals';
import { errorText } from './format';

export const notices = signal<string[]>([]);

export const SAVE_FAILED = 'Settings could not be saved';
export const RESTART_FAILED = 'The server could not be restarted';

const MAX_NOTICES = 3;

export function showNotice(text: string): void {
  const rest = notices.value.filter((t) => t !== text);
  notices.value = [...rest, text].slice(-MAX_NOTICES);
}

// Waits for a call; when it fails, the notice says `what` and why. Answers whether it succeeded.
export function reported(p: Promise<unknown>, what: string = SAVE_FAILED): Promise<boolean> {
  return p.then(
    () => true,
    (e: unknown) => {
      showNotice(`${what}: ${errorText(e)}`);
      return false;
    },
  );
}
