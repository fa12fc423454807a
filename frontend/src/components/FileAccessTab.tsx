import { useState } from 'preact/hooks';
import * as bridge from '../bridge';
import { reported } from '../notice';
import { config } from '../state';
import { LabelledRow } from './LabelledRow';
import { ListEditor } from './ListEditor';
import { Section } from './Section';
import { StoredCheckbox } from './StoredCheckbox';
import { TagEditor } from './TagEditor';
import '../panels.css';

function browse() {
  void reported(
    bridge.PickFolder().then((path) => {
      // The list as stored when the dialog closes, not as it was when it opened.
      const folders = config.value?.allowedFolders ?? [];
      if (path && !folders.includes(path)) return bridge.UpdateConfig({ allowedFolders: [...folders, path] });
    }),
  );
}

// The largest file served, in MiB; stored when the user presses Enter or leaves the field.
function SizeLimitField({ mib }: { mib: number }) {
  const [draft, setDraft] = useState<string | null>(null);
  const store = () => {
    if (draft === null) return;
    const n = Number.parseInt(draft, 10);
    setDraft(null);
    if (n >= 1 && n !== mib) void reported(bridge.UpdateConfig({ maxFileSizeMB: n }));
  };
  return (
    <>
      <input
        type="number"
        name="maxFileSizeMB"
        class="port-field"
        min={1}
        value={draft ?? String(mib)}
        onInput={(e) => setDraft(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') store();
        }}
        onBlur={store}
      />
      <span class="small">MiB</span>
    </>
  );
}

export function FileAccessTab() {
  const cfg = config.value;
  if (!cfg) return null;
  const toggle = () => {
    const now = config.value;
    if (now) void reported(bridge.UpdateConfig({ fileAccessEnabled: !now.fileAccessEnabled }));
  };
  return (
    <div class="tab-file-access">
      <Section title="File Access">
        <LabelledRow label="Enable">
          <StoredCheckbox name="fileAccessEnabled" checked={cfg.fileAccessEnabled} onToggle={toggle} />
          {!cfg.authToken && (
            <span class="file-token-notice danger-text small" role="note">
              File access needs an access token: set one in the Security tab, then deploy the hooks again.
            </span>
          )}
        </LabelledRow>
      </Section>
      {cfg.fileAccessEnabled && (
        <>
          <Section title="Allowed Folders">
            <div class="row list-row">
              <ListEditor
                name="allowedFolders"
                items={cfg.allowedFolders ?? []}
                placeholder="Folder path"
                onChange={(list) => void reported(bridge.UpdateConfig({ allowedFolders: list }))}
                extraLabel="Browse..."
                onExtra={browse}
              />
            </div>
          </Section>
          <Section title="Largest File">
            <LabelledRow label="Size limit">
              <SizeLimitField mib={cfg.maxFileSizeMB ?? 32} />
            </LabelledRow>
          </Section>
          <Section title="Allowed Extensions">
            <div class="row list-row">
              <TagEditor
                name="allowedExtensions"
                items={cfg.allowedExtensions ?? []}
                placeholder="Extension"
                onChange={(list) => void reported(bridge.UpdateConfig({ allowedExtensions: list }))}
              />
            </div>
          </Section>
        </>
      )}
    </div>
  );
}
