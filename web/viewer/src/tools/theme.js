// Light and dark colours for the viewer and its 3D view: the embedding page's choice when it
// made one, else the system's setting unless the user chose one (kept in this browser).
const KEY = 'vyr.theme';
const BACKGROUND = { light: 0xeef1f5, dark: 0x1c2027 };
export const THEMES = ['auto', 'light', 'dark'];

export class Theme {
  constructor(view, host, fixed = '') {
    this.view = view;
    this.host = host;
    this.media = window.matchMedia('(prefers-color-scheme: dark)');
    this.choice = 'auto';
    try {
      const kept = localStorage.getItem(KEY);
      if (THEMES.includes(kept)) this.choice = kept;
    } catch {
      this.choice = 'auto';
    }
    if (THEMES.includes(fixed)) this.choice = fixed;
    this.media.addEventListener('change', () => this.apply());
    this.apply();
  }

  get dark() {
    return this.choice === 'dark' || (this.choice === 'auto' && this.media.matches);
  }

  // The next of auto, light, dark.
  cycle() {
    this.set(THEMES[(THEMES.indexOf(this.choice) + 1) % THEMES.length]);
  }

  set(choice) {
    this.choice = choice;
    try {
      localStorage.setItem(KEY, choice);
    } catch {
      // private windows: the choice lasts this page only
    }
    this.apply();
  }

  apply() {
    this.host.classList.toggle('dark', this.dark);
    this.host.dataset.theme = this.choice;
    this.view.scene.background.setHex(this.dark ? BACKGROUND.dark : BACKGROUND.light);
    this.view.requestRender();
    if (this.onChange) this.onChange();
  }
}
