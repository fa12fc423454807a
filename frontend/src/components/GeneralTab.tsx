import { useEffect, useState } from 'preact/hooks';
import * as bridge from '../bridge';
import { config } from '../state';
import { LabelledRow } from './LabelledRow';
import { PortField } from './PortField';
import { Section } from './Section';
import { SoundPackSelect } from './SoundPackSelect';
import { StoredCheckbox } from './StoredCheckbox';

interface Props {
  onDeploy: () => void;
}

export function GeneralTab({ onDeploy }: Props) {
  // Start at login lives outside the configuration, so this box keeps its own value.
  const [autoStart, setAutoStart] = useState(false);
  useEffect(() => {
    let gone = false;
    bridge
      .IsAutoStartEnabled()
      .then((on) => !gone && setAutoStart(on))
      .catch(() => {});
    return () => {
      gone = true;
    };
  }, []);

  const cfg = config.value;
  if (!cfg) return null;

  const toggle = (key: 'notificationsEnabled' | 'soundsEnabled') => {
    // From the holder at the time of the click, not from what the box shows.
    const now = config.value;
    if (now) bridge.quietly(bridge.UpdateConfig({ [key]: !now[key] }));
  };

  return (
    <Section>
      <div class="rules">
        <LabelledRow label="Start at Login">
          <input
            type="checkbox"
            name="autoStart"
            checked={autoStart}
            onChange={() => {
              const next = !autoStart;
              setAutoStart(next);
              bridge.quietly(bridge.SetAutoStart(next));
            }}
          />
          <button class="push-right" onClick={onDeploy}>
            Deploy Hooks
          </button>
        </LabelledRow>
        <LabelledRow label="Port">
          <PortField port={cfg.port} />
        </LabelledRow>
        <LabelledRow label="Notifications">
          <StoredCheckbox
            name="notificationsEnabled"
            checked={cfg.notificationsEnabled}
            onToggle={() => toggle('notificationsEnabled')}
          />
        </LabelledRow>
        <LabelledRow label="Sounds">
          <StoredCheckbox name="soundsEnabled" checked={cfg.soundsEnabled} onToggle={() => toggle('soundsEnabled')} />
        </LabelledRow>
        <LabelledRow label="Sound Pack">
          <SoundPackSelect packs={cfg.soundPacks} activeId={cfg.activePackId ?? ''} />
        </LabelledRow>
        <LabelledRow label="Test">
          <button onClick={() => bridge.quietly(bridge.SendTestNotification())}>Send Test Notification</button>
        </LabelledRow>
      </div>
    </Section>
  );
}
