import { Dialog } from './Dialog';

interface Props {
  name: string;
  onCancel: () => void;
  onConfirm: () => void;
}

export function DeleteConfirmation({ name, onCancel, onConfirm }: Props) {
  return (
    <Dialog class="confirm" onDismiss={onCancel} label="Delete sound pack">
      <div>
        Delete <b>{name}</b>?
      </div>
      <div class="confirm-buttons">
        <button onClick={onCancel}>Cancel</button>
        <button class="danger" onClick={onConfirm}>
          Delete
        </button>
      </div>
    </Dialog>
  );
}
