import { agoText, projectName, waitingPhrase } from '../activity';
import type { ActivityEvent } from '../types';

interface Props {
  waiting: ActivityEvent[];
  now: number;
  // A click on a project: its timeline (which marks it seen).
  onOpen: (project: string) => void;
  onSeen: (project: string) => void;
}

// The projects whose agent waits for the user, newest first, above the timeline.
export function WaitingList({ waiting, now, onOpen, onSeen }: Props) {
  return (
    <section class="waiting" aria-label="Waiting for you">
      <div class="section-title">Waiting for you</div>
      <div class="waiting-rows">
        {waiting.map((w) => {
          const name = projectName(w.project);
          return (
            <div class="waiting-row" key={w.project} data-project={w.project}>
              <button class="waiting-open plain" title={`Show the activity of ${name}`} onClick={() => onOpen(w.project)}>
                <span class="waiting-dot" />
                <span class="waiting-text">
                  <span class="waiting-line">
                    <span class="waiting-project">{name}</span>
                    <span class="secondary">
                      {' '}
                      {waitingPhrase(w.event)} {'\u00b7'} {agoText(now, w.time)}
                    </span>
                  </span>
                  {w.message && <span class="waiting-message secondary">{w.message}</span>}
                </span>
              </button>
              <button class="waiting-seen" onClick={() => onSeen(w.project)}>
                Mark as seen
              </button>
            </div>
          );
        })}
      </div>
    </section>
  );
}
