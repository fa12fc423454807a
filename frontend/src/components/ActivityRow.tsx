import { activityEventName, projectName, timeText } from '../activity';
import type { ActivityEvent } from '../types';

// One event of the timeline: its time; project, event, muted mark and the caller's address, with
// the message below them.
export function ActivityRow({ event: e }: { event: ActivityEvent }) {
  const name = projectName(e.project);
  return (
    <div class={`activity-row${e.muted ? ' muted' : ''}`} data-id={e.id} data-project={e.project} data-event={e.event}>
      <span class="activity-time">{timeText(e.time)}</span>
      <div class="activity-body">
        <div class="activity-line">
          <span class={`activity-project${e.project === '' ? ' secondary' : ''}`} title={name}>
            {name}
          </span>
          <span class={`activity-event event-${e.event}`}>{activityEventName(e.event)}</span>
          {e.muted && (
            <span class="badge activity-muted" title="Neither a sound nor a notification was allowed for this event">
              muted
            </span>
          )}
          <span class="activity-client mono" title="The address the event came from">
            {e.client}
          </span>
        </div>
        {e.message && (
          <div class="activity-message" title={e.message}>
            {e.message}
          </div>
        )}
      </div>
    </div>
  );
}
