import { useEffect } from 'preact/hooks';
import * as bridge from '../bridge';
import { reported } from '../notice';
import { config } from '../state';
import type { ProjectSettings } from '../types';
import { StoredCheckbox } from './StoredCheckbox';
import '../panels.css';

// The entry as the holder has it at the time of the click, so that quick changes build on each
// other's stored result rather than on what an older drawing showed.
function current(id: string): ProjectSettings | undefined {
  return config.value?.projectSettings?.find((p) => p.id === id);
}

function update(id: string, change: (p: ProjectSettings) => ProjectSettings) {
  const p = current(id);
  if (p) void reported(bridge.UpdateProjectSettings(change(p)));
}

export function ProjectsTab() {
  // Projects are recorded by the server as events arrive, without an announcement: start from
  // what is stored, as the Sound Packs tab does. The answer arrives as "config:changed".
  useEffect(() => bridge.quietly(bridge.RefreshConfig()), []);
  const cfg = config.value;
  if (!cfg) return null;
  const projects = cfg.projectSettings ?? [];
  const packs = cfg.soundPacks ?? [];

  if (projects.length === 0) {
    return (
      <div class="tab-projects empty">
        <div class="empty-symbol">{'\u{1F4C1}'}</div>
        <div>No projects detected yet</div>
        <div class="secondary small">
          Projects are auto-discovered when notifications arrive from different project directories.
        </div>
      </div>
    );
  }

  return (
    <div class="tab-projects section">
      <table class="projects">
        <thead>
          <tr>
            <th>Project</th>
            <th>Sound Pack</th>
            <th>Sounds</th>
            <th>Files</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {projects.map((p) => {
            const chosen = p.soundPackId ? packs.findIndex((x) => x.id === p.soundPackId) + 1 : 0;
            return (
              <tr key={p.id} data-project={p.id}>
                <td class="project-name mono" title={p.projectName}>
                  {p.projectName}
                </td>
                <td>
                  <select
                    name="soundPackId"
                    ref={(el) => {
                      // A pack id that names no pack selects nothing rather than "-- Global --".
                      const want = p.soundPackId && chosen === 0 ? -1 : chosen;
                      if (el && el.selectedIndex !== want) el.selectedIndex = want;
                    }}
                    onChange={(e) => {
                      const id = e.currentTarget.value;
                      e.currentTarget.selectedIndex = chosen;
                      update(p.id, (now) => {
                        const next: ProjectSettings = { ...now };
                        if (id) next.soundPackId = id;
                        else delete next.soundPackId;
                        return next;
                      });
                    }}
                  >
                    <option value="">-- Global --</option>
                    {packs.map((x) => (
                      <option key={x.id} value={x.id}>
                        {x.name}
                      </option>
                    ))}
                  </select>
                </td>
                <td class="center">
                  <StoredCheckbox
                    name="soundsEnabled"
                    checked={p.soundsEnabled}
                    onToggle={() => update(p.id, (now) => ({ ...now, soundsEnabled: !now.soundsEnabled }))}
                  />
                </td>
                <td class="center">
                  <StoredCheckbox
                    name="fileAccessEnabled"
                    checked={p.fileAccessEnabled}
                    onToggle={() => update(p.id, (now) => ({ ...now, fileAccessEnabled: !now.fileAccessEnabled }))}
                  />
                </td>
                <td class="center">
                  <button
                    class="icon plain danger-icon"
                    title="Remove"
                    onClick={() => void reported(bridge.RemoveProject(p.id))}
                  >
                    {'\u00D7'}
                  </button>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}
