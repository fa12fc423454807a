import { useEffect, useRef, useState } from 'preact/hooks';
import {
  ACTIVITY_EVENTS,
  activityEventName,
  groupByDay,
  mergeReload,
  PAGE_SIZE,
  projectName,
  reloadLimit,
  withOlder,
} from '../activity';
import * as bridge from '../bridge';
import { errorText } from '../format';
import { reported, showNotice } from '../notice';
import { activityShown, type ActivityShown } from '../state';
import type { ActivityView } from '../types';

// What the tab shows, with the filters it answers.
type Shown = ActivityView & ActivityShown;

const same = (a: ActivityShown, b: ActivityShown) => a.project === b.project && a.event === b.event;
import { ActivityRow } from './ActivityRow';
import { ClearHistoryConfirmation } from './ClearHistoryConfirmation';
import { WaitingList } from './WaitingList';
import '../panels.css';

const UPDATE_FAILED = 'The activity could not be updated';
// How often the relative times are redone while something waits.
const TICK_MS = 30_000;

export function ActivityTab() {
  const shown = activityShown.value;
  const [view, setView] = useState<Shown | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const [clearing, setClearing] = useState(false);
  const [now, setNow] = useState(() => Date.now());

  // Every load of the newest events gets a number; only the newest load's answer is shown, so a
  // slow answer never replaces a later one. The refs give the event handlers the current values.
  const loads = useRef(0);
  const viewRef = useRef(view);
  viewRef.current = view;
  const shownRef = useRef(shown);
  shownRef.current = shown;

  // The newest events: a page for a new filter; for the filter shown, as many as are shown and
  // room for new ones, put together with the list shown when the answer arrives.
  const load = () => {
    const n = ++loads.current;
    const asked = shownRef.current;
    const cur = viewRef.current;
    const limit = cur && same(cur, asked) ? reloadLimit(cur.events.length) : PAGE_SIZE;
    bridge.GetActivity({ project: asked.project, event: asked.event, beforeId: 0, limit }).then(
      (v) => {
        if (n !== loads.current) return;
        setView((prev) => ({
          ...v,
          ...mergeReload(prev && same(prev, asked) ? prev : null, v),
          project: asked.project,
          event: asked.event,
        }));
        setError(null);
        setNow(Date.now());
      },
      (e: unknown) => {
        if (n === loads.current) setError(errorText(e));
      },
    );
  };

  useEffect(load, [shown.project, shown.event]);
  useEffect(() => {
    const off = bridge.onActivityChanged(load);
    return () => {
      off();
      loads.current++; // answers that arrive after the tab went are dropped
    };
  }, []);
  const waiting = view?.waiting ?? [];
  useEffect(() => {
    if (waiting.length === 0) return;
    const timer = setInterval(() => setNow(Date.now()), TICK_MS);
    return () => clearInterval(timer);
  }, [waiting.length > 0]);

  const setShown = (next: ActivityShown) => (activityShown.value = next);
  // Changes are announced with "activity:changed"; the reload after the answer serves a page
  // that runs without events too.
  const act = (p: Promise<void>) => void reported(p, UPDATE_FAILED).then(load);
  const openProject = (project: string) => {
    setShown({ project, event: '' });
    act(bridge.MarkSeen(project));
  };

  const showOlder = () => {
    const v = viewRef.current;
    if (!v || v.events.length === 0 || loadingOlder) return;
    const before = v.events[v.events.length - 1].id;
    const asked = shownRef.current;
    setLoadingOlder(true);
    bridge
      .GetActivity({ project: asked.project, event: asked.event, beforeId: before, limit: PAGE_SIZE })
      .then(
        (page) =>
          setView((cur) => {
            const events = cur && same(cur, asked) && withOlder(cur.events, before, page.events);
            return cur && events ? { ...cur, events, hasMore: page.hasMore } : cur;
          }),
        (e: unknown) => showNotice(`${UPDATE_FAILED}: ${errorText(e)}`),
      )
      .finally(() => setLoadingOlder(false));
  };

  if (!view) {
    return error ? (
      <div class="activity-off empty">
        <div>The activity record cannot be read</div>
        <div class="secondary small">{error}</div>
      </div>
    ) : null;
  }

  const filtered = shown.project !== '' || shown.event !== '';
  const projects =
    shown.project !== '' && !view.projects.includes(shown.project) ? [shown.project, ...view.projects] : view.projects;
  const days = groupByDay(view.events, now);
  return (
    <div class="activity">
      <div class="activity-toolbar">
        <select
          name="project"
          aria-label="Project"
          class="activity-filter"
          value={shown.project}
          onChange={(e) => setShown({ ...shown, project: e.currentTarget.value })}
        >
          <option value="">All projects</option>
          {projects.map((p) => (
            <option key={p} value={p}>
              {projectName(p)}
            </option>
          ))}
        </select>
        <select
          name="event"
          aria-label="Event"
          class="activity-filter"
          value={shown.event}
          onChange={(e) => setShown({ ...shown, event: e.currentTarget.value })}
        >
          <option value="">All events</option>
          {ACTIVITY_EVENTS.map((ev) => (
            <option key={ev} value={ev}>
              {activityEventName(ev)}
            </option>
          ))}
        </select>
        <span class="push-right" />
        <button disabled={waiting.length === 0} onClick={() => act(bridge.MarkAllSeen())}>
          Mark all as seen
        </button>
        <button
          title="Delete every recorded event"
          disabled={!filtered && view.events.length === 0}
          onClick={() => setClearing(true)}
        >
          Clear history{'\u2026'}
        </button>
      </div>
      {error && <div class="activity-error danger-text small">{error}</div>}
      {waiting.length > 0 && (
        <WaitingList waiting={waiting} now={now} onOpen={openProject} onSeen={(p) => act(bridge.MarkSeen(p))} />
      )}
      <div class="activity-timeline">
        {days.length === 0 &&
          (filtered ? (
            <div class="activity-empty empty">
              <div class="secondary">No events match these filters</div>
              <button onClick={() => setShown({ project: '', event: '' })}>Show all events</button>
            </div>
          ) : (
            <div class="activity-empty empty">
              <div class="empty-symbol">{'\u{1F514}'}</div>
              <div>No activity yet</div>
              <div class="secondary small">Events from your agents' hooks are listed here as they arrive.</div>
            </div>
          ))}
        {days.map((d) => (
          <section class="activity-day" key={d.key} data-day={d.label}>
            <div class="section-title">{d.label}</div>
            <div class="activity-rows">
              {d.events.map((e) => (
                <ActivityRow key={e.id} event={e} />
              ))}
            </div>
          </section>
        ))}
        {view.hasMore && (
          <div class="activity-more">
            <button onClick={showOlder} disabled={loadingOlder}>
              {loadingOlder ? 'Loading\u2026' : 'Show older'}
            </button>
          </div>
        )}
      </div>
      {clearing && (
        <ClearHistoryConfirmation
          onCancel={() => setClearing(false)}
          onConfirm={() => {
            setClearing(false);
            act(bridge.ClearHistory());
          }}
        />
      )}
    </div>
  );
}
