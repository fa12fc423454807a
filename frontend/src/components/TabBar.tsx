import { currentTab, TABS } from '../state';

export function TabBar() {
  return (
    <nav class="tab-bar" role="tablist">
      {TABS.map((t) => (
        <button
          key={t.key}
          role="tab"
          data-tab={t.key}
          aria-selected={currentTab.value === t.key}
          class={currentTab.value === t.key ? 'current' : ''}
          onClick={() => (currentTab.value = t.key)}
        >
          {t.label}
        </button>
      ))}
    </nav>
  );
}
