import { useState } from 'preact/hooks';
import * as bridge from '../bridge';
import { reported } from '../notice';
import { checkRepositoryURL, without } from '../rules';
import { config } from '../state';
import { AddField } from './AddField';
import { Dialog } from './Dialog';
import { ListItem } from './ListItem';
import '../panels.css';

interface Props {
  onClose: () => void;
}

// The addresses of the repositories' index files, over the browser.
export function RepositoryListDialog({ onClose }: Props) {
  const [typed, setTyped] = useState('');
  const [error, setError] = useState('');
  const urls = config.value?.repositoryURLs ?? [];

  const add = () => {
    setError('');
    const now = config.value?.repositoryURLs ?? [];
    const r = checkRepositoryURL(typed, now);
    if ('error' in r) {
      setError(r.error);
      return;
    }
    // A list that could not be saved is in use all the same.
    void reported(bridge.UpdateConfig({ repositoryURLs: [...now, r.url] })).then(() => setTyped(''));
  };

  return (
    <Dialog class="repo-urls" onDismiss={onClose} label="Repositories">
      <div class="dialog-header">
        <div class="dialog-title left">Repositories</div>
        <button onClick={onClose}>Done</button>
      </div>
      <div class="dialog-body">
        {urls.length === 0 ? (
          <div class="secondary repo-urls-empty">No repositories configured</div>
        ) : (
          urls.map((u, i) => (
            <ListItem
              key={`${i}:${u}`}
              item={u}
              onRemove={() => void reported(bridge.UpdateConfig({ repositoryURLs: without(urls, u) }))}
            />
          ))
        )}
      </div>
      <div class="dialog-footer">
        <AddField
          class="mono repo-url-field"
          name="repositoryURL"
          placeholder="https://example.com/packs/index.json"
          value={typed}
          onInput={setTyped}
          onAdd={add}
        />
        {error && <div class="danger-text small repo-url-error">{error}</div>}
      </div>
    </Dialog>
  );
}
