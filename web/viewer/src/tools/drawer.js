// On a narrow screen the side panel (tree and attributes) is a drawer over the 3D view, opened
// and closed by a button in the header; on a wide screen the button is hidden and the panel
// stays beside the view (viewer.css).
export function installDrawer(header, side, host) {
  const toggle = document.createElement('button');
  toggle.id = 'drawer-toggle';
  toggle.textContent = '☰';
  toggle.title = 'Models and attributes';
  toggle.setAttribute('aria-controls', side.id);
  toggle.setAttribute('aria-expanded', 'false');
  const set = (open) => {
    host.classList.toggle('drawer-open', open);
    toggle.setAttribute('aria-expanded', String(open));
  };
  toggle.onclick = () => set(!host.classList.contains('drawer-open'));
  header.prepend(toggle);
  return { set };
}
