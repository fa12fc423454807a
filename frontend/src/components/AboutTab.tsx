import { useEffect, useState } from 'preact/hooks';
import * as bridge from '../bridge';
import { formatLongDate } from '../format';
import type { AboutInfo } from '../types';

// Opened by the desktop's browser: the shell never lets an outside address into the window.
const CLAUDE_CODE_URL = 'https://www.anthropic.com/claude-code';

export function AboutTab() {
  const [info, setInfo] = useState<AboutInfo | null>(null);
  useEffect(() => {
    let gone = false;
    bridge
      .GetAboutInfo()
      .then((i) => !gone && setInfo(i))
      .catch(() => {});
    return () => {
      gone = true;
    };
  }, []);

  return (
    <div class="about">
      <img class="about-icon" src="appicon.png" alt="" width={96} height={96} draggable={false} />
      <h1>Zentrill</h1>
      {info && (
        <>
          <div class="about-version secondary">Version {info.version}</div>
          <div class="about-facts">
            {info.buildDate && (
              <div class="fact">
                <span>Built</span>
                <span class="mono" data-fact="built">
                  {formatLongDate(info.buildDate)}
                </span>
              </div>
            )}
            <div class="fact">
              <span>Runtime</span>
              <span class="mono" data-fact="runtime">
                {info.runtimeVersion}
              </span>
            </div>
            <div class="fact">
              <span>Platform</span>
              <span class="mono" data-fact="platform">
                {info.platform}
              </span>
            </div>
          </div>
          <p class="about-blurb secondary">
            Notifications, sounds, and file transfer for{' '}
            <a href={CLAUDE_CODE_URL} target="_blank" rel="noopener noreferrer">
              Claude Code
            </a>{' '}
            sessions
            <br />
            on this machine, over SSH, in containers and in WSL.
          </p>
        </>
      )}
    </div>
  );
}
