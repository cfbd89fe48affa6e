// The `?` panel: the mouse, touch and keyboard controls of the view.
export const SHORTCUTS = [
  ['Left drag / one finger', 'orbit'],
  ['Right drag / two fingers', 'pan'],
  ['Wheel / pinch', 'zoom'],
  ['Click', 'select a part'],
  ['Double-click', 'select and fit to it'],
  ['Right click', 'part menu: fit, hide, transparent, show only'],
  ['F', 'fit to the selection (all without one)'],
  ['M', 'measure: distances, edges, radii, angles'],
  ['X', 'exploded view'],
  ['Esc', 'clear the picks, leave a tool, clear the selection'],
  ['?', 'this list'],
];

export function buildHelp(container) {
  const panel = document.createElement('div');
  panel.id = 'help-panel';
  panel.className = 'tool-panel';
  panel.setAttribute('role', 'dialog');
  panel.setAttribute('aria-label', 'Controls');
  panel.hidden = true;
  const title = document.createElement('h3');
  title.textContent = 'Controls';
  const list = document.createElement('dl');
  for (const [key, what] of SHORTCUTS) {
    const dt = document.createElement('dt');
    dt.textContent = key;
    const dd = document.createElement('dd');
    dd.textContent = what;
    list.append(dt, dd);
  }
  panel.append(title, list);
  container.append(panel);
  return panel;
}
