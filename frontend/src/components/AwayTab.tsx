import { useEffect, useRef, useState } from 'preact/hooks';
import * as bridge from '../bridge';
import {
  FORWARD_EVENTS,
  forwardingOf,
  headerLines,
  idleMinutes,
  newTarget,
  testPassed,
  toggledEvent,
  withTarget,
  withoutTarget,
} from '../forward';
import { reported } from '../notice';
import { config } from '../state';
import type { ForwardKind, ForwardSettings, ForwardTarget, ForwardWhen } from '../types';
import { CommitField } from './CommitField';
import { LabelledRow } from './LabelledRow';
import { Section } from './Section';
import { StoredCheckbox } from './StoredCheckbox';
import '../panels.css';

// Every change stores the whole forwarding record. Changes made in quick succession (two boxes
// ticked, a field left for another) go one after the other, each built on the one before, so none
// is lost to another built from the same older configuration.
let unsaved: ForwardSettings | null = null;
let queue: Promise<unknown> = Promise.resolve();
function save(change: (f: ForwardSettings) => ForwardSettings) {
  const next = change(unsaved ?? forwardingOf(config.value));
  unsaved = next;
  const mine = queue.then(() => reported(bridge.SaveForwarding(next)));
  queue = mine;
  void mine.then(() => {
    if (queue === mine) unsaved = null;
  });
}

function newId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function AwayTab() {
  const cfg = config.value;
  if (!cfg) return null;
  const f = forwardingOf(cfg);
  const add = (kind: ForwardKind) =>
    save((now) => ({ ...now, targets: [...now.targets, newTarget(kind, newId(), now.targets)] }));

  return (
    <Section>
      <div class="rules">
        <LabelledRow label="Forward">
          <select
            name="forwardWhen"
            value={f.when}
            onChange={(e) => {
              const when = e.currentTarget.value as ForwardWhen;
              e.currentTarget.value = f.when;
              save((now) => ({ ...now, when }));
            }}
          >
            <option value="away">Only when I am away</option>
            <option value="always">Always</option>
            <option value="never">Never</option>
          </select>
        </LabelledRow>
        <LabelledRow label="Away After">
          <IdleField minutes={f.idleMinutes} />
          <span class="small">minutes idle, or as soon as the screen locks</span>
        </LabelledRow>
      </div>
      <div class="forward-targets">
        {f.targets.length === 0 && (
          <p class="small empty-targets">No targets yet: add an ntfy topic or a webhook to reach your phone.</p>
        )}
        {f.targets.map((t) => (
          <TargetCard key={t.id} target={t} />
        ))}
      </div>
      <div class="forward-add">
        <button name="addNtfy" onClick={() => add('ntfy')}>
          Add ntfy Topic
        </button>
        <button name="addWebhook" onClick={() => add('webhook')}>
          Add Webhook
        </button>
      </div>
    </Section>
  );
}

function IdleField({ minutes }: { minutes: number }) {
  const [bad, setBad] = useState(false);
  return (
    <span class={bad ? 'idle-field invalid' : 'idle-field'}>
      <CommitField
        name="idleMinutes"
        value={String(minutes)}
        onDraft={(t) => setBad(idleMinutes(t) === null)}
        onCommit={(t) => {
          const n = idleMinutes(t);
          if (n === null) {
            setBad(false);
            return false;
          }
          save((now) => ({ ...now, idleMinutes: n }));
        }}
      />
    </span>
  );
}

function TargetCard({ target }: { target: ForwardTarget }) {
  // What the fields show, stored or not: a test sends that.
  const drafts = useRef<Partial<ForwardTarget>>({});
  const [outcome, setOutcome] = useState<string | null>(null);
  const [testing, setTesting] = useState(false);
  // A draft the program has stored is no longer needed; one not yet stored stays.
  useEffect(() => {
    const left: Partial<ForwardTarget> = {};
    for (const [k, v] of Object.entries(drafts.current) as [keyof ForwardTarget, unknown][]) {
      if (JSON.stringify(v) !== JSON.stringify(target[k])) Object.assign(left, { [k]: v });
    }
    drafts.current = left;
  }, [target]);
  const change = (c: Partial<ForwardTarget>) => {
    save((now) => withTarget(now, target.id, (t) => ({ ...t, ...c })));
  };
  const draft = (c: Partial<ForwardTarget>) => {
    drafts.current = { ...drafts.current, ...c };
  };
  const test = () => {
    setTesting(true);
    setOutcome(null);
    bridge
      .SendForwardTest({ ...target, ...drafts.current })
      .then(setOutcome, (e: unknown) => setOutcome(`failed: ${e instanceof Error ? e.message : String(e)}`))
      .finally(() => setTesting(false));
  };
  const kindLabel = target.kind === 'ntfy' ? 'ntfy topic' : 'Webhook';

  return (
    <div class="forward-target" data-target={target.name}>
      <div class="forward-head">
        <StoredCheckbox
          name="targetEnabled"
          checked={target.enabled}
          onToggle={() => change({ enabled: !target.enabled })}
        />
        <CommitField
          name="targetName"
          value={target.name}
          onDraft={(name) => draft({ name })}
          onCommit={(name) => change({ name })}
        />
        <span class="small kind">{kindLabel}</span>
        <button
          class="push-right"
          name="removeTarget"
          onClick={() => save((now) => withoutTarget(now, target.id))}
        >
          Remove
        </button>
      </div>
      <LabelledRow label={target.kind === 'ntfy' ? 'Topic URL' : 'URL'}>
        <CommitField
          name="targetUrl"
          value={target.url}
          placeholder={target.kind === 'ntfy' ? 'https://ntfy.sh/your-topic' : 'https://chat.example/hooks/…'}
          onDraft={(url) => draft({ url })}
          onCommit={(url) => change({ url: url.trim() })}
        />
      </LabelledRow>
      {target.kind === 'ntfy' ? (
        <LabelledRow label="Access Token">
          <CommitField
            name="targetToken"
            type="password"
            value={target.token}
            placeholder="optional"
            onDraft={(token) => draft({ token })}
            onCommit={(token) => change({ token: token.trim() })}
          />
        </LabelledRow>
      ) : (
        <LabelledRow label="Headers">
          <CommitField
            name="targetHeaders"
            multiline
            value={target.headers.join('\n')}
            placeholder="Name: value, one a line (optional)"
            onDraft={(text) => draft({ headers: headerLines(text) })}
            onCommit={(text) => change({ headers: headerLines(text) })}
          />
        </LabelledRow>
      )}
      <LabelledRow label="Events">
        <div class="forward-events">
          {FORWARD_EVENTS.map((e) => (
            <label key={e.event} class="small">
              <StoredCheckbox
                name={`event-${e.event}`}
                checked={target.events.includes(e.event)}
                onToggle={() => change({ events: toggledEvent(target.events, e.event) })}
              />
              {e.label}
            </label>
          ))}
        </div>
      </LabelledRow>
      <LabelledRow label="Test">
        <button name="sendTest" disabled={testing} onClick={test}>
          {testing ? 'Sending…' : 'Send Test'}
        </button>
        {outcome !== null && (
          <span class={testPassed(outcome) ? 'test-outcome ok small' : 'test-outcome failed small'}>{outcome}</span>
        )}
      </LabelledRow>
    </div>
  );
}
