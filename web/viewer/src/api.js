// The service's viewer RPC services over gRPC-web: connection, workspace, sync, model
// structure, materials and the geometry stream.
import protobuf from 'protobufjs/light.js';
import { GrpcWebClient, toObject } from './grpcweb.js';

// Message types from the JSON descriptor of proto/*.proto (made at build time).
export function createProtocol(descriptor) {
  const root = protobuf.Root.fromJSON(descriptor);
  const cache = new Map();
  return (name) => {
    if (!cache.has(name)) cache.set(name, root.lookupType(name));
    return cache.get(name);
  };
}

// "http://host:port/wrpc" from the served settings; a wildcard or empty host means the
// page's own host.
export function rpcBase(settings, pageHost) {
  let host = settings.host || '';
  if (!host || host === '0.0.0.0' || host === '::' || host === '[::]') host = pageHost;
  if (host.includes(':') && !host.startsWith('[')) host = `[${host}]`;
  return `${settings.tls ? 'https' : 'http'}://${host}:${settings.port}/wrpc`;
}

export class ViewerApi {
  constructor(base, protocol, fetchImpl) {
    this.client = new GrpcWebClient(base, fetchImpl);
    this.T = protocol;
    this.base = base;
  }

  call(method, request, response, message, options) {
    return this.client.unary(method, this.T(request), this.T(response), message, options);
  }

  // Init: a new connection; its token goes with every later call.
  async connect() {
    const answer = await this.call('sync.SyncService/Init', 'sync.ConnectRequest', 'sync.ConnectResponse', {});
    this.adopt(answer.header, answer.token);
    return answer;
  }

  // The connection another context (a worker) made.
  adopt(header, token) {
    this.client.setToken(header, token);
    this.token = token;
    this.authHeader = header || 'Authorization';
  }

  initWorkspace(workspace) {
    return this.call('sync.SyncService/InitWorkspace', 'sync.InitRequest', 'sync.InitResponse', { workspace });
  }

  closeWorkspace(workspace) {
    return this.call('sync.SyncService/CloseWorkspace', 'sync.CloseRequest', 'sync.CloseResponse', { workspace });
  }

  // Waits up to `timeoutMs` for changes of the connection's workspaces.
  sync(timestamp, timeoutMs, signal) {
    return this.call('sync.SyncService/Sync', 'sync.SyncRequest', 'sync.SyncResponse', { timestamp }, { timeoutMs, signal });
  }

  async modelStructure(uuids, workspace) {
    const answer = await this.call('service.LoadService/GetModelStructure', 'service.ModelRequest', 'service.ModelResponse',
      { uuids, workspace, depth: -1 });
    return answer.models;
  }

  async loadNode(modelUuid, nodeUuid, depth) {
    const answer = await this.call('service.LoadService/LoadNode', 'service.NodeRequest', 'service.NodeResponse',
      { modelUuid, nodeUuid, depth });
    return answer.node;
  }

  async materials(uuids) {
    const answer = await this.call('service.LoadService/GetMaterials', 'geom.MaterialsRequest', 'geom.MaterialsResponse', { uuids });
    return answer.materials;
  }

  // Streams the representations; calls onBatch(objects, bytes) for each pair of updateContext
  // (objects: [{uuid, materials}]) and build (the bytes of those representations, in order).
  async stream(uuid, representations, onBatch, signal) {
    const StreamResponse = this.T('stream.StreamResponse');
    let objects = null;
    await this.client.stream('stream.StreamService/OpenStream', this.T('stream.StreamRequest'),
      { toBuild: { uuid, representations } },
      async (raw) => {
        const message = StreamResponse.decode(raw);
        for (const part of message.buffer) {
          if (part.updateContext) {
            objects = (part.updateContext.objects || []).map((o) => ({
              uuid: o.uuid,
              materials: (o.required && o.required.materials) || [],
            }));
          } else if (part.build) {
            await onBatch(objects || [], part.build);
            objects = null;
          }
        }
      }, { signal });
  }
}

export { toObject };
