interface Props {
  item: string;
  onRemove: () => void;
}

// One line of a list of addresses or folders, in full on hover, with its remove button.
export function ListItem({ item, onRemove }: Props) {
  return (
    <div class="list-item" data-item={item}>
      <span class="mono list-text" title={item}>
        {item}
      </span>
      <button class="icon plain danger-icon" title="Remove" onClick={onRemove}>
        {'\u00D7'}
      </button>
    </div>
  );
}
