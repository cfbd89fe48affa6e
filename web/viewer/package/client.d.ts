// The service's viewer API over gRPC-web: connection, workspaces, Sync, model structure,
// materials and the geometry stream, with the decoder of the stream's geometry.

export declare const GrpcCode: {
  readonly OK: 0; readonly CANCELLED: 1; readonly UNKNOWN: 2; readonly DEADLINE_EXCEEDED: 4; readonly UNAVAILABLE: 14;
};

export declare class GrpcError extends Error {
  /** The gRPC status code. */
  code: number;
}

export declare class GeometryFormatError extends Error {}

/** "http://host:port/wrpc" from the viewer settings' rpc entry; a wildcard host means `pageHost`. */
export declare function rpcBase(settings: { host?: string; port: number; tls?: boolean }, pageHost: string): string;

/** A message type of the service's .proto files, by full name (e.g. "sync.SyncRequest"). */
export declare function protocol(name: string): unknown;

export interface ConnectResponse { header: string; token: string }
export interface InitResponse { workspace: string; timestamp: number | string; models: string[] }
export interface ModelsUpdate { uuids: string[] }
export interface WorkspaceUpdate { appendModels?: ModelsUpdate; deleteModels?: ModelsUpdate }
export interface SyncResponse {
  timestamp: number | string;
  data: { workspace: string; update: WorkspaceUpdate[] }[];
}
export interface RepresentationData { representation: string; origin: number[] }
export interface StructureNode { uuid: string; origin: number[]; repDataList: RepresentationData[]; nodes: StructureNode[] }
export interface ModelStructure { uuid: string; root: StructureNode }
export interface Material { uuid: string; [field: string]: unknown }
export interface StreamedObject { uuid: string; materials: string[] }

/** One representation decoded from a `build` message of the geometry stream. */
export interface DecodedRepresentation {
  faces: {
    positions: Float32Array;
    normals: Float32Array | null;
    indices: Uint32Array;
    groups: { start: number; count: number; material: number }[];
  };
  edges: { positions: Float32Array; indices: Uint32Array; starts: Uint32Array; polylines: number };
  triangles: number;
  bytes: number;
}

/** Decodes one `build` message: one entry per representation, in order. */
export declare function decodeRepresentations(bytes: Uint8Array): DecodedRepresentation[];

export declare class ViewerClient {
  /** `base`: the RPC listener's gRPC-web address, e.g. "http://cad.example:8081/wrpc". */
  constructor(base: string, fetchImpl?: typeof fetch);
  readonly base: string;
  /** The connection's token, once connected. */
  readonly token: string;
  /** A new connection; its token goes with every later call. */
  connect(): Promise<ConnectResponse>;
  /** Opens a workspace by uuid ('' for a new one) for this connection. */
  initWorkspace(workspace: string): Promise<InitResponse>;
  closeWorkspace(workspace: string): Promise<Record<string, never>>;
  /** Waits up to `timeoutMs` for changes of the connection's workspaces after `timestamp`. */
  sync(timestamp: number | string, timeoutMs: number, signal?: AbortSignal): Promise<SyncResponse>;
  modelStructure(uuids: string[], workspace: string): Promise<ModelStructure[]>;
  loadNode(modelUuid: string, nodeUuid: string, depth: number): Promise<StructureNode>;
  materials(uuids: string[]): Promise<Material[]>;
  /**
   * Streams representations of the model `uuid`; `onBatch` gets each batch's objects and the
   * bytes of their geometry (decode them with decodeRepresentations).
   */
  stream(uuid: string, representations: string[],
    onBatch: (objects: StreamedObject[], bytes: Uint8Array) => void | Promise<void>, signal?: AbortSignal): Promise<void>;
}
