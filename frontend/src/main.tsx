import { render } from 'preact';
import * as bridge from './bridge';
import { ErrorBoundary } from './components/ErrorBoundary';
import { SettingsApp } from './components/SettingsApp';
import { deployOpen, showActivity } from './state';
import './style.css';

// Before the first drawing: a window started for the tray's entry gets this event as soon as its
// page has loaded, before any component's effects have run.
bridge.onShowActivity(showActivity);
bridge.onShowDeploy(() => {
  deployOpen.value = true;
});

render(
  <ErrorBoundary>
    <SettingsApp />
  </ErrorBoundary>,
  document.getElementById('app')!,
);
