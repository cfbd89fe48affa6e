// <vyr-viewer>: the model viewer as an element any page can hold.
//   <script type="module" src="http://cad.example:8080/viewer/vyr-viewer.js"></script>
//   <vyr-viewer workspace="…" style="height: 600px"></vyr-viewer>
// Attributes: service (the service's address; by default the one this script came from),
// workspace (a workspace's uuid; else the first demonstration workspace, else a new one), token
// (the REST API's bearer token when the service has one; else the viewer asks for it),
// toolbar="none" and tree="none" (leave those out), theme (auto, light or dark), link (follow
// the page's address: what the page at /viewer/ does).
// Events: "ready" once the first workspace is open, "workspacechange" with the workspace's uuid.
import { createViewer } from './viewer.js';
import { markup } from './template.js';
import styles from '../viewer.css';

const scriptBase = new URL('.', import.meta.url);

// A geometry worker. A page may only start workers of its own origin: for a page elsewhere, a
// small worker of the page's that loads this one's script.
function newWorker() {
  const url = new URL('worker.js', scriptBase);
  if (url.origin === location.origin) return new Worker(url);
  const source = `importScripts(${JSON.stringify(url.href)});`;
  return new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
}

// The workers the viewer page's first lines started, for the first viewer that follows the
// page's address.
function takeBoot() {
  const boot = window.vyrBoot || null;
  window.vyrBoot = null;
  return boot;
}

let sheet = null;

export class VyrViewerElement extends HTMLElement {
  static get observedAttributes() {
    return ['workspace', 'theme'];
  }

  connectedCallback() {
    if (this.viewer) return;
    const root = this.shadowRoot || this.attachShadow({ mode: 'open' });
    if (!sheet) {
      sheet = new CSSStyleSheet();
      sheet.replaceSync(styles);
    }
    root.adoptedStyleSheets = [sheet];
    root.innerHTML = markup;
    const link = this.hasAttribute('link');
    this.viewer = createViewer({ root, host: this, $: (id) => root.getElementById(id) }, {
      service: (this.getAttribute('service') || scriptBase.origin).replace(/\/+$/, ''),
      workspace: this.getAttribute('workspace') || '',
      token: this.getAttribute('token') || '',
      theme: this.getAttribute('theme') || '',
      link,
      boot: link ? takeBoot() : null,
      newWorker,
    });
    // The page's viewer, for its tests and benchmarks.
    if (link) window.vyrViewer = this.viewer;
  }

  disconnectedCallback() {
    if (!this.viewer) return;
    this.viewer.close();
    this.viewer = null;
  }

  attributeChangedCallback(name, before, value) {
    if (!this.viewer || before === value) return;
    if (name === 'workspace' && value && value !== this.viewer.state.workspace) this.viewer.openWorkspace(value);
    if (name === 'theme') this.viewer.setTheme(value || 'auto');
  }

  // The open workspace's uuid ('' until one is open).
  get workspace() {
    return this.viewer ? this.viewer.state.workspace : '';
  }

  set workspace(uuid) {
    this.setAttribute('workspace', uuid);
  }

  // Models, parts, triangles and the loading's state and times.
  get stats() {
    return this.viewer ? this.viewer.stats() : null;
  }

  fit() {
    if (this.viewer) this.viewer.view.fit();
  }

  // A link to the service's viewer page showing this workspace and view.
  shareLink() {
    return this.viewer ? this.viewer.shareLink() : '';
  }

  // Adds models (their URLs, e.g. "local://part.step") to the open workspace.
  appendModels(urls) {
    return this.viewer.appendModels(urls);
  }
}

if (!customElements.get('vyr-viewer')) customElements.define('vyr-viewer', VyrViewerElement);
