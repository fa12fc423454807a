import { useEffect, useRef, useState } from 'preact/hooks';
import * as bridge from '../bridge';
import { reported } from '../notice';
import { config } from '../state';
import { GapField } from './GapField';
import { LabelledRow } from './LabelledRow';
import { PortField } from './PortField';
import { QuietHours } from './QuietHours';
import { Section } from './Section';
import { SoundPackSelect } from './SoundPackSelect';
import { StoredCheckbox } from './StoredCheckbox';

interface Props {
  onDeploy: () => void;
}

export function GeneralTab({ onDeploy }: Props) {
  // Start at login lives outside the configuration: the box shows whether the entry is there, as
  // the program last answered.
  const [autoStart, setAutoStart] = useState(false);
  const gone = useRef(false);
  const readAutoStart = () =>
    bridge
      .IsAutoStartEnabled()
      .then((on) => !gone.current && setAutoStart(on))
      .catch(() => {});
  useEffect(() => {
    gone.current = false;
    void readAutoStart();
    return () => {
      gone.current = true;
    };
  }, []);
  const toggleAutoStart = () => {
    const next = !autoStart;
    const failed = next ? 'Start at Login could not be turned on' : 'Start at Login could not be turned off';
    // Asked again afterwards, whichever way it went: a failure may leave either state.
    void reported(bridge.SetAutoStart(next), failed).then(readAutoStart);
  };

  const cfg = config.value;
  if (!cfg) return null;

  const toggle = (key: 'notificationsEnabled' | 'soundsEnabled' | 'groupNotifications' | 'dndLetUrgentThrough') => {
    // From the holder at the time of the click, not from what the box shows.
    const now = config.value;
    // The last two are absent in a configuration from before them: on is their default.
    if (now) void reported(bridge.UpdateConfig({ [key]: !(now[key] ?? true) }));
  };

  return (
    <Section>
      <div class="rules">
        <LabelledRow label="Start at Login">
          <StoredCheckbox name="autoStart" checked={autoStart} onToggle={toggleAutoStart} />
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
        <LabelledRow label="Grouping">
          <StoredCheckbox
            name="groupNotifications"
            checked={cfg.groupNotifications ?? true}
            onToggle={() => toggle('groupNotifications')}
          />
          <span class="small">Group notifications by project</span>
        </LabelledRow>
        <LabelledRow label="Sound Gap">
          <GapField seconds={cfg.soundGapSeconds ?? 2} />
        </LabelledRow>
        <LabelledRow label="Do Not Disturb">
          <StoredCheckbox
            name="dndLetUrgentThrough"
            checked={cfg.dndLetUrgentThrough ?? true}
            onToggle={() => toggle('dndLetUrgentThrough')}
          />
          <span class="small">Let questions and permission requests through</span>
        </LabelledRow>
        <LabelledRow label="Quiet Hours">
          <QuietHours
            enabled={cfg.quietHoursEnabled ?? false}
            from={cfg.quietHoursFrom ?? '22:00'}
            to={cfg.quietHoursTo ?? '08:00'}
          />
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
