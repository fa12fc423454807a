import * as bridge from '../bridge';
import { parseTimeOfDay } from '../format';
import { reported } from '../notice';
import { config } from '../state';
import { StoredCheckbox } from './StoredCheckbox';

interface Props {
  enabled: boolean;
  from: string;
  to: string;
}

// Quiet hours: on or off, and from–to in local time (from after to crosses midnight). A time is
// stored as soon as the picker holds a whole one.
export function QuietHours({ enabled, from, to }: Props) {
  const toggle = () => {
    const now = config.value;
    if (now) void reported(bridge.UpdateConfig({ quietHoursEnabled: !(now.quietHoursEnabled ?? false) }));
  };
  const store = (key: 'quietHoursFrom' | 'quietHoursTo', text: string, stored: string) => {
    const t = parseTimeOfDay(text);
    if (t !== null && t !== stored) void reported(bridge.UpdateConfig({ [key]: t }));
  };
  return (
    <>
      <StoredCheckbox name="quietHoursEnabled" checked={enabled} onToggle={toggle} />
      <span class="small">from</span>
      <input
        type="time"
        name="quietHoursFrom"
        value={parseTimeOfDay(from) ?? from}
        disabled={!enabled}
        onChange={(e) => store('quietHoursFrom', e.currentTarget.value, from)}
      />
      <span class="small">to</span>
      <input
        type="time"
        name="quietHoursTo"
        value={parseTimeOfDay(to) ?? to}
        disabled={!enabled}
        onChange={(e) => store('quietHoursTo', e.currentTarget.value, to)}
      />
    </>
  );
}
