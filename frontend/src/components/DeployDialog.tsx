import { Dialog } from './Dialog';

interface Props {
  onClose: () => void;
}

// The deploy dialog. The form and the progress log come with the second half of the settings
// page; the frame opens and closes it already.
export function DeployDialog({ onClose }: Props) {
  return (
    <Dialog class="deploy" onDismiss={onClose} label="Deploy Hooks">
      <div class="dialog-header">
        <div class="dialog-title">Deploy Hooks</div>
        <button class="icon plain" title="Close" onClick={onClose}>
          {'\u00D7'}
        </button>
      </div>
      <div class="dialog-body" />
    </Dialog>
  );
}
