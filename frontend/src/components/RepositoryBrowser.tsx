import { useEffect } from 'preact/hooks';
import { Dialog } from './Dialog';

interface Props {
  onClose: () => void;
}

// The online pack browser. Its list, install buttons and repository list come with the second
// half of the settings page; the frame, closing and Escape are here.
export function RepositoryBrowser({ onClose }: Props) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <Dialog class="browser" onDismiss={onClose} label="Browse Sound Packs">
      <div class="dialog-header">
        <button onClick={onClose}>Done</button>
        <div class="dialog-title">Browse Sound Packs</div>
      </div>
      <div class="dialog-body" />
    </Dialog>
  );
}
