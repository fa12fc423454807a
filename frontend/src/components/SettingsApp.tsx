import { useEffect } from 'preact/hooks';
import * as bridge from '../bridge';
import { config, currentTab, deployOpen, receiveConfig } from '../state';
import { DeployDialog } from './DeployDialog';
import { ErrorBoundary } from './ErrorBoundary';
import { NoticeBar } from './NoticeBar';
import { TabBar } from './TabBar';
import { TabView } from './TabView';

// The frame: tab bar, the current tab's view, and the deploy dialog over everything.
export function SettingsApp() {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.metaKey && e.key === 'w' && !deployOpen.value) {
        e.preventDefault();
        bridge.quietly(bridge.HideSettings());
      }
    };
    document.addEventListener('keydown', onKey);

    let gone = false;
    const unsubscribe = bridge.hasEvents() ? [bridge.onConfigChanged(receiveConfig)] : [];
    // The first configuration comes as an announcement too, numbered, so that one that overtook it
    // is put in order; the answer serves only until an announcement arrived.
    bridge
      .RefreshConfig()
      .then((cfg) => {
        if (!gone && config.value === null) config.value = cfg;
      })
      .catch((e: unknown) => console.warn('RefreshConfig:', e instanceof Error ? e.message : e));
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
          <TabView tab={tab} onDeploy={() => (deployOpen.value = true)} />
        </ErrorBoundary>
      </main>
      {deployOpen.value && (
        <ErrorBoundary>
          <DeployDialog onClose={() => (deployOpen.value = false)} />
        </ErrorBoundary>
      )}
      <NoticeBar />
    </div>
  );
}
