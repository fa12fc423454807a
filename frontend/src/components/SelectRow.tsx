interface Props {
  row: string;
  label: string;
  name: string;
  width: 'w120' | 'w160';
  value: string;
  options: string[];
  // What the drop-down shows while its list is empty.
  empty: string;
  onChange: (value: string) => void;
  onRefresh?: () => void;
}

// A drop-down row of the deploy form (containers, distributions and their users), with a
// refresh button for the lists that can be asked for again.
export function SelectRow({ row, label, name, width, value, options, empty, onChange, onRefresh }: Props) {
  return (
    <div class="deploy-row" data-row={row}>
      <span class="deploy-label">{label}</span>
      <div class="deploy-control">
        <select name={name} class={width} value={value} onChange={(e) => onChange(e.currentTarget.value)}>
          {options.length === 0 && <option value="">{empty}</option>}
          {options.map((o) => (
            <option key={o} value={o}>
              {o}
            </option>
          ))}
        </select>
        {onRefresh && (
          <button class="icon" title="Refresh" onClick={onRefresh}>
            {'\u21BB'}
          </button>
        )}
      </div>
    </div>
  );
}

interface ChoiceProps {
  kind: 'Distro' | 'Container';
  value: string;
  options: string[];
  onChange: (value: string) => void;
  onRefresh: () => void;
  user: string;
  users: string[];
  onUser: (user: string) => void;
}

// A distribution or container to choose, and once one is chosen, which of its users.
export function ChoiceRows({ kind, value, options, onChange, onRefresh, user, users, onUser }: ChoiceProps) {
  const name = kind.toLowerCase();
  return (
    <>
      <SelectRow
        row={kind}
        label={kind}
        name={name}
        width="w160"
        value={value}
        options={options}
        empty="Select..."
        onChange={onChange}
        onRefresh={onRefresh}
      />
      {value && (
        <SelectRow
          row={`${kind} User`}
          label="User"
          name={`${name}User`}
          width="w120"
          value={user}
          options={users}
          empty="Loading..."
          onChange={onUser}
        />
      )}
    </>
  );
}
