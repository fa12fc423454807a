import { useEffect, useRef, useState } from 'preact/hooks';
import * as bridge from '../bridge';
import { config, currentTab } from '../state';
import { DeployDialog } from './DeployDialog';
import { ErrorBoundary } from './ErrorBoundary';
import { TabBar } from './TabBar';
import { TabView } from './TabView';

// The frame: tab bar, the current tab's view, and the deploy dialog over everything.
export function SettingsApp() {
  const [deployOpen, setDeployOpen] = useState(false);
  const deployOpenRef = useRef(deployOpen);
  deployOpenRef.current = deployOpen;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.metaKey && e.key === 'w' && !deployOpenRef.current) {
        e.preventDefault();
        bridge.quietly(bridge.HideSettings());
      }
    };
    document.addEventListener('keydown', onKey);

    let unsubscribe: Array<() => void> = [];
    let gone = false;
    bridge
      .GetConfig()
      .then((cfg) => {
        if (gone) return;
        config.value = cfg;
        // Subscribing only after the first read: without a configuration there is nothing to update.
        if (bridge.hasEvents()) {
          unsubscribe = [
            bridge.onConfigChanged((c) => (config.value = c)),
            bridge.onShowDeploy(() => setDeployOpen(true)),
          ];
        }
      })
      .catch((e: unknown) => console.warn('GetConfig:', e instanceof Error ? e.message : e));
    return () => {
      gone = true;
      document.removeEventListener('keydown', onKey);
      unsubscribe.forEach((u) => u());
    };
  }, []);

  const tab = currentTab.value;
  return (
    <div class="frame">
      <TabBar />
      <main class="content" id={`tab-${tab}`}>
        {/* Keyed by tab: each visit makes a fresh view, and a failed view recovers on the next. */}
        <ErrorBoundary key={tab}>
          <TabView tab={tab} onDeploy={() => setDeployOpen(true)} />
        </ErrorBoundary>
      </main>
      {deployOpen && (
        <ErrorBoundary>
          <DeployDialog onClose={() => setDeployOpen(false)} />
        </ErrorBoundary>
      )}
    </div>
  );
}
