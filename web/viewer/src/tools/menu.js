// A small context menu: a list of actions at a screen point, closed by a choice, Escape, or a
// press anywhere else.
let open = null;

export function closeMenu() {
  if (!open) return;
  open.remove();
  open = null;
  document.removeEventListener('pointerdown', outside, true);
  document.removeEventListener('keydown', escape, true);
}

function outside(e) {
  if (open && !e.composedPath().includes(open)) closeMenu();
}

function escape(e) {
  if (e.key === 'Escape') {
    e.stopPropagation();
    closeMenu();
  }
}

// items: [{label, action, disabled}] or null for a separator. `container`: where the menu goes
// (the viewer's shadow root).
export function showMenu(container, x, y, items, title = '') {
  closeMenu();
  const menu = document.createElement('div');
  menu.id = 'context-menu';
  menu.setAttribute('role', 'menu');
  if (title) {
    const head = document.createElement('div');
    head.className = 'menu-title';
    head.textContent = title;
    menu.append(head);
  }
  for (const item of items) {
    if (!item) {
      menu.append(document.createElement('hr'));
      continue;
    }
    const b = document.createElement('button');
    b.setAttribute('role', 'menuitem');
    b.textContent = item.label;
    b.disabled = !!item.disabled;
    b.onclick = () => {
      closeMenu();
      item.action();
    };
    menu.append(b);
  }
  container.append(menu);
  // At the point, kept inside the viewer (its element holds the menu's coordinates).
  const box = (container.host || document.documentElement).getBoundingClientRect();
  const r = menu.getBoundingClientRect();
  menu.style.left = `${Math.max(4, Math.min(x - box.left, box.width - r.width - 4))}px`;
  menu.style.top = `${Math.max(4, Math.min(y - box.top, box.height - r.height - 4))}px`;
  open = menu;
  document.addEventListener('pointerdown', outside, true);
  document.addEventListener('keydown', escape, true);
  menu.querySelector('button:not(:disabled)')?.focus();
}
