// The service's viewer API for any JavaScript (pages, workers, Node 18 and later): a gRPC-web
// client of its Sync, Load and Stream services with the messages of its .proto files built in,
// and the decoder of the geometry stream's compact format.
//   const client = new ViewerClient('http://cad.example:8081/wrpc');
//   await client.connect();
//   const { workspace, models } = await client.initWorkspace('');
import descriptor from 'vyr-protocol';
import { ViewerApi, createProtocol, rpcBase } from './api.js';

export { GrpcError, GrpcCode } from './grpcweb.js';
export { decodeRepresentations, GeometryFormatError } from './geometry.js';
export { rpcBase };

// Message types by their full name, e.g. protocol('sync.SyncRequest').
export const protocol = createProtocol(descriptor);

export class ViewerClient extends ViewerApi {
  // base: the RPC listener's gRPC-web address ("http://host:port/wrpc"); fetchImpl: a fetch of
  // one's own (the global one by default).
  constructor(base, fetchImpl) {
    super(base, protocol, fetchImpl);
  }
}
