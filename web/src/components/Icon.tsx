export function Icon({ name, label }: { name: string; label?: string }) {
  return (
    <span
      class="icon"
      role={label ? 'img' : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : 'true'}
      style={{ '--icon': `url(/assets/icons/${name}.svg)` }}
    />
  );
}
