// The service's REST API (base path /v1) at `origin` ('' for the page's own). With a token (`token`, an ApiToken),
// every request carries it; one the service refuses with 401 waits for another token and goes
// again.
export class Rest {
  constructor(origin, token) {
    this.origin = origin;
    this.base = `${origin}/v1`;
    this.token = token;
  }

  async fetch(url, init = {}) {
    for (;;) {
      const sent = this.token.value;
      const res = await fetch(url, { ...init, headers: { ...init.headers, ...this.token.headers() } });
      if (res.status !== 401) return res;
      await this.token.refused(sent);
    }
  }

  // The viewer's settings (they need the token, when the service has one).
  async settings() {
    const res = await this.fetch(`${this.origin}/viewer/config.json`, { cache: 'no-store' });
    if (!res.ok) throw new Error(`the settings answered ${res.status}`);
    return res.json();
  }

  async json(method, path, body, headers = {}) {
    const init = { method, headers: { accept: 'application/json', ...headers } };
    if (body !== undefined) {
      init.headers['content-type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await this.fetch(this.base + path, init);
    const text = await res.text();
    let json = null;
    try {
      json = text ? JSON.parse(text) : null;
    } catch {
      json = null;
    }
    return { status: res.status, json, text };
  }

  async createWorkspace() {
    const r = await this.json('POST', '/sessions/workspaces');
    if (r.status !== 200 || !r.json || !r.json.uuid) throw new Error(`no workspace could be created (${r.status})`);
    return r.json.uuid;
  }

  // The service's version, stores and the file types it converts.
  async info() {
    const r = await this.json('GET', '/service/info');
    if (r.status !== 200 || !r.json) throw new Error(`the service's info answered ${r.status}`);
    return r.json;
  }

  async workspace(uuid) {
    const r = await this.json('GET', `/sessions/workspaces/${encodeURIComponent(uuid)}`);
    if (r.status !== 200) throw new Error(`workspace ${uuid}: ${r.status}`);
    return r.json;
  }

  async appendModels(workspace, urls) {
    const r = await this.json('POST', `/sessions/workspaces/${encodeURIComponent(workspace)}/models`, { models: urls, withCleaning: false });
    return r.status;
  }

  async removeModels(workspace, urls) {
    const r = await this.json('DELETE', `/sessions/workspaces/${encodeURIComponent(workspace)}/models`, { models: urls });
    return r.status;
  }

  async nodes(workspace, model, limit, attrs) {
    const q = new URLSearchParams({ limit: String(limit) });
    if (attrs) q.set('attrs', attrs);
    const r = await this.json('GET', `/models/${model}/nodes?${q}`, undefined, { 'x-session-id': workspace });
    if (r.status !== 200) throw new Error(`nodes of ${model}: ${r.status}`);
    return r.json;
  }

  async node(workspace, model, node, limit, attrs) {
    const q = new URLSearchParams({ limit: String(limit) });
    if (attrs) q.set('attrs', attrs);
    const r = await this.json('GET', `/models/${model}/nodes/${node}?${q}`, undefined, { 'x-session-id': workspace });
    if (r.status !== 200) throw new Error(`node ${node}: ${r.status}`);
    return r.json;
  }

  // Uploads a file into the cache (base64 in a JSON body, streamed from a Blob); answers the
  // HTTP status. `onProgress(share)` follows the upload.
  async cacheModel(url, file, onProgress) {
    const base64 = await new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ''));
      reader.onerror = () => reject(reader.error);
      reader.readAsDataURL(file);
    });
    const body = new Blob([`{"url":${JSON.stringify(url)},"fileContent":"`, base64, '"}'], { type: 'application/json' });
    for (;;) {
      const sent = this.token.value;
      const status = await new Promise((resolve, reject) => {
        const xhr = new XMLHttpRequest();
        xhr.open('POST', `${this.base}/cache/models/`);
        xhr.setRequestHeader('content-type', 'application/json');
        for (const [name, value] of Object.entries(this.token.headers())) xhr.setRequestHeader(name, value);
        xhr.upload.onprogress = (e) => e.lengthComputable && onProgress && onProgress(e.loaded / e.total);
        xhr.onload = () => resolve(xhr.status);
        xhr.onerror = () => reject(new Error('the upload failed'));
        xhr.send(body);
      });
      if (status !== 401) return status;
      await this.token.refused(sent);
    }
  }

  cacheStatus(store, path) {
    return this.json('GET', `/cache/models/?store=${encodeURIComponent(store)}&path=${encodeURIComponent(path)}`);
  }
}
