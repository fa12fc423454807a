interface Props {
  checked: boolean;
  onToggle: () => void;
  name?: string;
}

// A check box that shows a stored value. Clicking it only asks for the change: the box keeps
// showing the stored value until the program announces the new configuration.
export function StoredCheckbox({ checked, onToggle, name }: Props) {
  return (
    <input
      type="checkbox"
      name={name}
      checked={checked}
      onChange={(e) => {
        e.currentTarget.checked = checked;
        onToggle();
      }}
    />
  );
}
