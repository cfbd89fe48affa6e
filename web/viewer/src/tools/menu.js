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
  if (open && !open.contains(e.target)) closeMenu();
}

function escape(e) {
  if (e.key === 'Escape') {
    e.stopPropagation();
    closeMenu();
  }
}

// items: [{label, action, disabled}] or null for a separator.
export function showMenu(x, y, items, title = '') {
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
  document.body.append(menu);
  // Kept inside the window.
  const r = menu.getBoundingClientRect();
  menu.style.left = `${Math.max(4, Math.min(x, innerWidth - r.width - 4))}px`;
  menu.style.top = `${Math.max(4, Math.min(y, innerHeight - r.height - 4))}px`;
  open = menu;
  document.addEventListener('pointerdown', outside, true);
  document.addEventListener('keydown', escape, true);
  menu.querySelector('button:not(:disabled)')?.focus();
}
