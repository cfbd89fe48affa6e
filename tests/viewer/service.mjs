// Test kit of the viewer's Node tests: runs the real `vyrservice run` in a directory of its own
// (config, cache, models, TMPDIR) on ports the system picks, read back from its log, and stops
// it with SIGTERM. Needs VYR_BUILD_DIR and VYR_SOURCE_DIR (set by CTest).
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join, resolve } from 'node:path';
import { createRequire } from 'node:module';

export const buildDir = process.env.VYR_BUILD_DIR && resolve(process.env.VYR_BUILD_DIR);
export const sourceDir = process.env.VYR_SOURCE_DIR && resolve(process.env.VYR_SOURCE_DIR);
export const samplesDir = process.env.VYR_SAMPLES_DIR || '/work/shared/samples';
export const occtData = '/usr/share/opencascade/data';
export const demoWorkspace = '00000000-0000-4000-8000-00000000d3e0';

// Modules of web/ (playwright-core, protobufjs, ...).
export const webRequire = createRequire(join(sourceDir || '.', 'web', 'package.json'));

const extensions = ['vyr', 'step', 'stp', 'STEP', 'STP', 'iges', 'igs', 'IGES', 'IGS', 'brep', 'BREP', 'stl', 'STL',
  'obj', 'OBJ', 'gltf', 'glb', 'wrl'];

export class Service {
  // models: {relative path in the models directory: source file}; demo: store path of the
  // demonstration workspace (a file or directory of the models directory), or none; token: the
  // REST API's bearer token (Api.Token), which rest() then sends; keep: Workspaces.Keep; env:
  // more environment for the service (the VYR_TEST_* lifetimes).
  constructor({ models = {}, demo = null, name = 'viewer', token = '', keep = false, env = {} } = {}) {
    this.dir = mkdtempSync(join(process.env.TMPDIR || tmpdir(), `vyr-${name}-`));
    this.modelsDir = join(this.dir, 'models');
    this.cacheDir = join(this.dir, 'cache');
    mkdirSync(join(this.dir, 'tmp'));
    for (const [rel, src] of Object.entries(models)) {
      mkdirSync(join(this.modelsDir, rel, '..'), { recursive: true });
      copyFileSync(src, join(this.modelsDir, rel));
    }
    mkdirSync(this.modelsDir, { recursive: true });
    this.config = {
      Cache: { Directory: this.cacheDir },
      LocalStoreDir: this.modelsDir,
      Connection: { Host: '127.0.0.1', Port: '0', ShareWorkspaces: true },
      Api: { Host: '127.0.0.1', Port: '0' },
      Plugins: [{ LibPath: join(buildDir, 'lib', 'libvyrimport.so'), Extensions: extensions,
        Attrs: [{ Key: 'progress_pause_ms', Value: '0' }] }],
    };
    this.token = token;
    this.env = env;
    if (token) this.config.Api.Token = token;
    if (keep) this.config.Workspaces = { Keep: true };
    if (demo) this.config.DemoModels = [{ UUID: demoWorkspace, URL: { Store: 'local', Path: demo } }];
    writeFileSync(join(this.dir, 'config.json'), JSON.stringify(this.config, null, 2));
    this.log = '';
  }

  async start() {
    this.process = spawn(join(buildDir, 'bin', 'vyrservice'), ['run', '--config=' + join(this.dir, 'config.json')], {
      cwd: this.dir,
      env: { ...process.env, ...this.env, TMPDIR: join(this.dir, 'tmp'), RUNNER_MAIN_INDEX: '' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.exited = new Promise((resolve) => this.process.on('exit', (code, signal) => resolve(code ?? signal)));
    await new Promise((resolve, reject) => {
      const onData = (chunk) => {
        this.log += chunk;
        const rest = /Serving open API vyr service at http:\/\/[^ "\n]*:(\d+)/.exec(this.log);
        const rpc = /msg="Service has started".* Address=[^ "\n]*:(\d+)/.exec(this.log);
        if (rest && rpc && !this.restPort) {
          this.restPort = Number(rest[1]);
          this.rpcPort = Number(rpc[1]);
          resolve();
        }
      };
      this.process.stdout.on('data', onData);
      this.process.stderr.on('data', onData);
      this.exited.then((code) => reject(new Error(`vyrservice ended with ${code}:\n${this.log}`)));
    });
    this.origin = `http://127.0.0.1:${this.restPort}`;
    this.rpc = `http://127.0.0.1:${this.rpcPort}/wrpc`;
    return this;
  }

  // Waits until the log holds `text` (a string or RegExp), at most `ms`.
  async waitForLog(text, ms = 120000) {
    const deadline = Date.now() + ms;
    const has = () => (typeof text === 'string' ? this.log.includes(text) : text.test(this.log));
    while (!has()) {
      if (Date.now() > deadline) throw new Error(`no "${text}" in the log within ${ms} ms:\n${this.log.slice(-4000)}`);
      await new Promise((r) => setTimeout(r, 25));
    }
  }

  async rest(method, path, body) {
    const init = { method, headers: this.token ? { authorization: `Bearer ${this.token}` } : {} };
    if (body !== undefined) {
      init.headers['content-type'] = 'application/json';
      init.body = typeof body === 'string' ? body : JSON.stringify(body);
    }
    const res = await fetch(this.origin + path, init);
    const text = await res.text();
    let json = null;
    try {
      json = text ? JSON.parse(text) : null;
    } catch {
      json = null;
    }
    return { status: res.status, text, json, headers: res.headers };
  }

  // Builds a file of the models directory and waits until its cache is there.
  async cache(path) {
    const built = await this.rest('POST', '/v1/cache/models/', { url: 'local://' + path });
    if (built.status !== 202) throw new Error(`cacheModel ${path}: ${built.status} ${built.text}`);
    for (;;) {
      const s = await this.rest('GET', `/v1/cache/models/?store=local&path=${encodeURIComponent(path)}`);
      if (s.status === 200 && s.json.status === 'successed') return s.json.uuid;
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  // Stops the service (SIGTERM) and starts it again on the same ports and directory, as an
  // operator's restart does; open pages keep their addresses.
  async restart() {
    this.process.kill('SIGTERM');
    await this.exited;
    this.config.Connection.Port = String(this.rpcPort);
    this.config.Api.Port = String(this.restPort);
    writeFileSync(join(this.dir, 'config.json'), JSON.stringify(this.config, null, 2));
    this.previousLog = (this.previousLog || '') + this.log;
    this.log = '';
    this.restPort = 0;
    return this.start();
  }

  async stop() {
    if (this.process && this.process.exitCode === null && this.process.signalCode === null) {
      this.process.kill('SIGTERM');
      await this.exited;
    }
    if (!process.env.VYR_KEEP_TEST_DIR) rmSync(this.dir, { recursive: true, force: true });
  }
}

export function sample(...parts) {
  return join(samplesDir, ...parts);
}

export { basename };

// The Go reader of cache files (tests/cache/go/gobcheck), built once per change of its source
// into the build directory. Answers its path, or null without a Go toolchain.
export function gobcheck() {
  const go = ['/usr/bin/go', '/usr/lib/go/bin/go', '/usr/local/go/bin/go'].find((p) => existsSync(p));
  if (!go) return null;
  const src = join(sourceDir, 'tests', 'cache', 'go', 'gobcheck', 'main.go');
  const goDir = join(buildDir, 'go');
  const binary = join(goDir, 'gobcheck');
  mkdirSync(goDir, { recursive: true });
  if (!existsSync(binary) || statSync(binary).mtimeMs < statSync(src).mtimeMs) {
    const tmp = `${binary}.${process.pid}`;
    execFileSync(go, ['build', '-o', tmp, src], {
      env: { ...process.env, GOCACHE: join(goDir, 'cache'), GOPATH: join(goDir, 'path'), GOPROXY: 'off', GOFLAGS: '',
        GO111MODULE: 'auto', CGO_ENABLED: '0' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    renameSync(tmp, binary);  // the rename is atomic: a parallel build ends the same
  }
  return binary;
}

// A cache file decoded by Go's encoding/gob, as JSON (floats as their 32-bit patterns).
export function gobDecode(binary, kind, file) {
  return JSON.parse(execFileSync(binary, ['decode', kind, file], { maxBuffer: 1 << 30 }).toString());
}

// The .geom file of a representation (two two-character directory levels by default).
export function geomPath(cacheDir, uuid, levels = 2) {
  const parts = [];
  for (let i = 0; i < levels; ++i) parts.push(uuid.slice(i * 2, i * 2 + 2));
  return join(cacheDir, 'geometry', ...parts, `${uuid}.geom`);
}
