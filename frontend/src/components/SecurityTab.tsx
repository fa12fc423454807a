import { config } from '../state';

// Drawn from the configuration holder like the other tabs; its rows come with the second half
// of the settings page.
export function SecurityTab() {
  const cfg = config.value;
  if (!cfg) return null;
  return <div class="tab-security" />;
}
