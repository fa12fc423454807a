interface Props {
  row: string;
  name: string;
  value: string;
  users: string[];
  onChange: (user: string) => void;
}

// The "User" row of the deploy form: the users listed for the chosen container or distribution,
// "Loading..." until they arrive.
export function UserSelectRow({ row, name, value, users, onChange }: Props) {
  return (
    <div class="deploy-row" data-row={row}>
      <span class="deploy-label">User</span>
      <div class="deploy-control">
        <select name={name} class="w120" value={value} onChange={(e) => onChange(e.currentTarget.value)}>
          {users.length === 0 && <option value="">Loading...</option>}
          {users.map((u) => (
            <option key={u} value={u}>
              {u}
            </option>
          ))}
        </select>
      </div>
    </div>
  );
}
