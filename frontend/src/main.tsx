import { render } from 'preact';
import { ErrorBoundary } from './components/ErrorBoundary';
import { SettingsApp } from './components/SettingsApp';
import './style.css';

render(
  <ErrorBoundary>
    <SettingsApp />
  </ErrorBoundary>,
  document.getElementById('app')!,
);
