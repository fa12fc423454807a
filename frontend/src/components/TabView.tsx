import type { TabKey } from '../state';
import { AboutTab } from './AboutTab';
import { ActivityTab } from './ActivityTab';
import { AwayTab } from './AwayTab';
import { FileAccessTab } from './FileAccessTab';
import { GeneralTab } from './GeneralTab';
import { ProjectsTab } from './ProjectsTab';
import { SecurityTab } from './SecurityTab';
import { SoundPacksTab } from './SoundPacksTab';

interface Props {
  tab: TabKey;
  onDeploy: () => void;
}

export function TabView({ tab, onDeploy }: Props) {
  switch (tab) {
    case 'general':
      return <GeneralTab onDeploy={onDeploy} />;
    case 'activity':
      return <ActivityTab />;
    case 'away':
      return <AwayTab />;
    case 'soundPacks':
      return <SoundPacksTab />;
    case 'projects':
      return <ProjectsTab />;
    case 'security':
      return <SecurityTab />;
    case 'fileAccess':
      return <FileAccessTab />;
    case 'about':
      return <AboutTab />;
  }
}
