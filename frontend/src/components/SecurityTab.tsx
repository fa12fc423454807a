import * as bridge from '../bridge';
import { RESTART_FAILED, reported } from '../notice';
import { config } from '../state';
import { LabelledRow } from './LabelledRow';
import { ListEditor } from './ListEditor';
import { Section } from './Section';
import { StoredCheckbox } from './StoredCheckbox';
import { TokenField } from './TokenField';
import '../panels.css';

export function SecurityTab() {
  const cfg = config.value;
  if (!cfg) return null;

  const toggleLocalhostOnly = () => {
    const now = config.value;
    if (!now) return;
    // The listener moves to the new address only on a restart, also when the setting could not be
    // saved: it is in use all the same.
    void reported(bridge.UpdateConfig({ localhostOnly: !now.localhostOnly })).then(() =>
      reported(bridge.RestartServer(), RESTART_FAILED),
    );
  };
  const toggleWhitelist = () => {
    const now = config.value;
    if (now) void reported(bridge.UpdateConfig({ whitelistEnabled: !now.whitelistEnabled }));
  };

  return (
    <div class="tab-security">
      <Section title="Listener">
        <LabelledRow label="Localhost Only">
          <StoredCheckbox name="localhostOnly" checked={cfg.localhostOnly} onToggle={toggleLocalhostOnly} />
        </LabelledRow>
      </Section>
      <Section title="Auth Token">
        <LabelledRow label="Token">
          <TokenField />
        </LabelledRow>
        <div class="row-note secondary small">
          Must match ZENTRILL_TOKEN on the remote side. Leave empty to disable.
        </div>
      </Section>
      <Section title="IP Whitelist">
        {cfg.localhostOnly ? (
          <div class="row secondary">Not applicable when listening on localhost only.</div>
        ) : (
          <div class="rules">
            <LabelledRow label="Enable">
              <StoredCheckbox name="whitelistEnabled" checked={cfg.whitelistEnabled} onToggle={toggleWhitelist} />
            </LabelledRow>
            {cfg.whitelistEnabled && (
              <div class="row list-row">
                <ListEditor
                  name="whitelistIPs"
                  items={cfg.whitelistIPs ?? []}
                  placeholder="IP address"
                  onChange={(list) => void reported(bridge.UpdateConfig({ whitelistIPs: list }))}
                />
              </div>
            )}
          </div>
        )}
      </Section>
    </div>
  );
}
