import { useEffect, useRef, useState } from 'preact/hooks';
import * as bridge from '../bridge';
import { errorText } from '../format';
import {
  type DeployForm,
  EMPTY_DEPLOY_FORM,
  type HostMode,
  deployHeading,
  deployTarget,
  formComplete,
  isErrorLine,
  listing,
} from '../rules';
import { config } from '../state';
import type { DeployProgress, DeployTarget } from '../types';
import { Dialog } from './Dialog';
import { ChoiceRows } from './SelectRow';
import '../panels.css';

interface Props {
  onClose: () => void;
}

// The target of the deployment started last. The dialog may be closed and opened afresh while it
// runs; its later lines then show under that target, not under the new form's.
let lastTarget: DeployTarget | null = null;

// Installs the hook scripts here, over SSH, or into a container, and follows the deployment
// line by line. The work is done by the program; the dialog collects the target and listens.
export function DeployDialog({ onClose }: Props) {
  const [form, setFormState] = useState<DeployForm>(EMPTY_DEPLOY_FORM);
  const [containers, setContainers] = useState<string[]>([]);
  const [containerUsers, setContainerUsers] = useState<string[]>([]);
  const [distros, setDistros] = useState<string[]>([]);
  const [distroUsers, setDistroUsers] = useState<string[]>([]);
  const [windowsHost, setWindowsHost] = useState(false);
  const [deploying, setDeploying] = useState(false);
  const [log, setLog] = useState<DeployProgress[]>([]);
  const [finished, setFinished] = useState(false);
  const [succeeded, setSucceeded] = useState(false);
  const [shown, setShown] = useState<DeployTarget | null>(null);
  const logBox = useRef<HTMLDivElement>(null);

  // The form as last set, for answers that arrive after it changed.
  const formRef = useRef(form);
  const setForm = (change: Partial<DeployForm>) => {
    formRef.current = { ...formRef.current, ...change };
    setFormState(formRef.current);
  };
  const shownRef = useRef(shown);
  const gone = useRef(false);

  const targetNow = () => deployTarget(formRef.current, config.value?.port ?? 0);
  const hostOf = (f: DeployForm) => (f.mode === 'ssh' ? f.address.trim() : '');

  useEffect(() => {
    gone.current = false;
    // Only a program running on Windows offers WSL here (and hides Docker for "This machine"). This
    // build runs on Linux, whose platform never starts with "windows", so the WSL mode never shows in
    // the window; a WSL deployment is made with `zentrill deploy wsl`, which drives the same deployer.
    bridge
      .GetAboutInfo()
      .then((info) => !gone.current && setWindowsHost((info.platform ?? '').startsWith('windows')))
      .catch(() => {});
    const off = bridge.onDeployProgress((p) => {
      if (gone.current) return;
      if (p.line) {
        // The heading is fixed when the log first shows, also for a deployment begun before.
        if (shownRef.current === null) {
          shownRef.current = lastTarget ?? targetNow();
          setShown(shownRef.current);
        }
        setLog((l) => [...l, p]);
      }
      if (p.done) {
        setDeploying(false);
        setFinished(true);
        setSucceeded(p.success);
      }
      setTimeout(() => {
        const box = logBox.current;
        if (box) box.scrollTop = box.scrollHeight;
      }, 10);
    });
    return () => {
      gone.current = true;
      off();
    };
  }, []);

  // --- lists ---
  const loadContainerUsers = async (host: string, container: string) => {
    if (!container) {
      setContainerUsers([]);
      return;
    }
    const r = await listing(() => bridge.ListUsers(host, container), formRef.current.containerUser, ['root']);
    // An answer for a container no longer chosen is of no use.
    if (gone.current || formRef.current.container !== container) return;
    setContainerUsers(r.list);
    setForm({ containerUser: r.chosen });
  };

  const chooseContainer = (host: string, container: string) => {
    setForm({ container, containerUser: '' });
    setContainerUsers([]);
    if (container) void loadContainerUsers(host, container);
  };

  const loadContainers = async (host: string) => {
    const before = formRef.current.container;
    const r = await listing(() => bridge.ListContainers(host), before, []);
    if (gone.current || hostOf(formRef.current) !== host) return;
    setContainers(r.list);
    if (r.chosen !== formRef.current.container) chooseContainer(host, r.chosen);
  };

  const loadDistroUsers = async (distro: string) => {
    if (!distro) {
      setDistroUsers([]);
      return;
    }
    const r = await listing(() => bridge.ListWSLUsers(distro), formRef.current.distroUser, ['root']);
    if (gone.current || formRef.current.distro !== distro) return;
    setDistroUsers(r.list);
    setForm({ distroUser: r.chosen });
  };

  const chooseDistro = (distro: string) => {
    setForm({ distro, distroUser: '' });
    setDistroUsers([]);
    if (distro) void loadDistroUsers(distro);
  };

  const loadDistros = async () => {
    const r = await listing(() => bridge.ListWSLDistros(), formRef.current.distro, []);
    if (gone.current) return;
    setDistros(r.list);
    if (r.chosen !== formRef.current.distro) chooseDistro(r.chosen);
  };

  // --- form reactions ---
  const changeMode = (mode: HostMode) => {
    setForm({ mode });
    if (mode === 'wsl') {
      setForm({ docker: false });
      void loadDistros();
    } else if (windowsHost && mode === 'local') {
      setForm({ docker: false });
    } else if (formRef.current.docker) {
      setContainers([]);
      setContainerUsers([]);
      setForm({ container: '', containerUser: '' });
      void loadContainers(hostOf(formRef.current));
    }
  };

  const changeDocker = (on: boolean) => {
    setForm({ docker: on });
    if (on) void loadContainers(hostOf(formRef.current));
  };

  const deploy = () => {
    const target = targetNow();
    setLog([]);
    setFinished(false);
    setSucceeded(false);
    setDeploying(true);
    lastTarget = target;
    shownRef.current = target;
    setShown(target);
    bridge.Deploy(target).catch((e: unknown) => {
      // The program answers at once and reports through events; a call that fails never
      // started, so say so rather than spin for ever.
      if (gone.current) return;
      setLog((l) => [...l, { line: `ERROR: ${errorText(e)}`, isError: true, done: true, success: false }]);
      setDeploying(false);
      setFinished(true);
      setSucceeded(false);
    });
  };

  const complete = formComplete(form);
  const showLog = deploying || log.length > 0;
  const dockerShown = !windowsHost || form.mode === 'ssh';

  return (
    <Dialog class="deploy" onDismiss={onClose} label="Deploy Hooks">
      <div class="dialog-header">
        <div class="dialog-title left">Deploy Hooks</div>
        <button class="icon plain" title="Close" disabled={deploying} onClick={onClose}>
          {'\u00D7'}
        </button>
      </div>
      {showLog ? (
        <div class="dialog-body deploy-log-view">
          <div class="deploy-heading">{deployHeading(shown ?? targetNow())}</div>
          <div class="deploy-log mono" ref={logBox}>
            {log.map((p, i) => (
              <div key={i} class={isErrorLine(p) ? 'log-line danger-text' : 'log-line'}>
                {p.line}
              </div>
            ))}
          </div>
          <div class="deploy-status">
            {deploying ? (
              <>
                <div class="spinner small-spinner" />
                <span>Deploying...</span>
              </>
            ) : finished && succeeded ? (
              <>
                <span class="success-text">{'\u2713'}</span>
                <span>Deployment succeeded</span>
              </>
            ) : finished ? (
              <>
                <span class="danger-text">{'\u2717'}</span>
                <span class="danger-text">Deployment failed</span>
              </>
            ) : null}
            <div class="push-right deploy-buttons">
              {(shown ?? targetNow()).type === 'wsl' && finished && !succeeded && (
                <button onClick={() => bridge.quietly(bridge.OpenWSLGuide())}>Troubleshooting Guide</button>
              )}
              <button disabled={deploying} onClick={onClose}>
                Close
              </button>
            </div>
          </div>
        </div>
      ) : (
        <div class="dialog-body deploy-form">
          <div class="deploy-row" data-row="Host">
            <span class="deploy-label">Host</span>
            <div class="deploy-control">
              {(
                [
                  ['local', 'Local'],
                  ...(windowsHost ? [['wsl', 'WSL']] : []),
                  ['ssh', 'Remote SSH'],
                ] as Array<[HostMode, string]>
              ).map(([mode, label]) => (
                <label key={mode} class="choice">
                  <input
                    type="radio"
                    name="hostMode"
                    value={mode}
                    checked={form.mode === mode}
                    onChange={() => changeMode(mode)}
                  />
                  {label}
                </label>
              ))}
            </div>
          </div>
          {form.mode === 'wsl' && (
            <ChoiceRows
              kind="Distro"
              value={form.distro}
              options={distros}
              onChange={chooseDistro}
              onRefresh={() => void loadDistros()}
              user={form.distroUser}
              users={distroUsers}
              onUser={(u) => setForm({ distroUser: u })}
            />
          )}
          {form.mode === 'ssh' && (
            <div class="deploy-row" data-row="Address">
              <span class="deploy-label">Address</span>
              <div class="deploy-control">
                <input
                  type="text"
                  name="address"
                  class="mono w180"
                  placeholder="user@hostname"
                  value={form.address}
                  onInput={(e) => setForm({ address: e.currentTarget.value })}
                  onKeyDown={(e) => {
                    if (e.key !== 'Enter') return;
                    if (formRef.current.docker) void loadContainers(hostOf(formRef.current));
                    else if (formComplete(formRef.current)) deploy();
                  }}
                />
              </div>
            </div>
          )}
          {dockerShown && (
            <div class="deploy-row" data-row="Docker">
              <span class="deploy-label" />
              <div class="deploy-control">
                <label class="choice">
                  <input
                    type="checkbox"
                    name="docker"
                    checked={form.docker}
                    onChange={(e) => changeDocker(e.currentTarget.checked)}
                  />
                  Docker container
                </label>
              </div>
            </div>
          )}
          {form.docker && dockerShown && (
            <ChoiceRows
              kind="Container"
              value={form.container}
              options={containers}
              onChange={(c) => chooseContainer(hostOf(formRef.current), c)}
              onRefresh={() => void loadContainers(hostOf(formRef.current))}
              user={form.containerUser}
              users={containerUsers}
              onUser={(u) => setForm({ containerUser: u })}
            />
          )}
          <div class="deploy-buttons form-buttons">
            <button onClick={onClose}>Cancel</button>
            <button class="accent" disabled={!complete} onClick={deploy}>
              Deploy
            </button>
          </div>
        </div>
      )}
    </Dialog>
  );
}
