import { Dialog } from './Dialog';

interface Props {
  onCancel: () => void;
  onConfirm: () => void;
}

export function ClearHistoryConfirmation({ onCancel, onConfirm }: Props) {
  return (
    <Dialog class="confirm clear-confirm" onDismiss={onCancel} label="Clear history">
      <div>Clear the activity history?</div>
      <div class="secondary small confirm-note">
        Every recorded event is deleted and no project waits any more. This cannot be undone.
      </div>
      <div class="confirm-buttons">
        <button onClick={onCancel}>Cancel</button>
        <button class="danger" onClick={onConfirm}>
          Clear History
        </button>
      </div>
    </Dialog>
  );
}
