// A gRPC-web client over fetch (binary form, application/grpc-web+proto): unary calls and
// server streams, messages encoded with protobufjs types. Works in pages, workers and Node.

export class GrpcError extends Error {
  constructor(code, message) {
    super(message || `gRPC status ${code}`);
    this.code = code;
  }
}

export const GrpcCode = { OK: 0, CANCELLED: 1, UNKNOWN: 2, DEADLINE_EXCEEDED: 4, UNAVAILABLE: 14 };

// One length-prefixed message: flag 0, big-endian u32 length, the bytes.
export function frameMessage(bytes) {
  const out = new Uint8Array(5 + bytes.length);
  new DataView(out.buffer).setUint32(1, bytes.length, false);
  out.set(bytes, 5);
  return out;
}

// Splits a response body, fed in pieces, into data messages and the trailer frame.
export class FrameParser {
  constructor() {
    this.buffer = new Uint8Array(0);
  }
  // Answers the frames completed by `chunk`: {trailer: boolean, data: Uint8Array}.
  push(chunk) {
    if (chunk && chunk.length) {
      const joined = new Uint8Array(this.buffer.length + chunk.length);
      joined.set(this.buffer, 0);
      joined.set(chunk, this.buffer.length);
      this.buffer = joined;
    }
    const frames = [];
    let at = 0;
    while (this.buffer.length - at >= 5) {
      const flag = this.buffer[at];
      const length = new DataView(this.buffer.buffer, this.buffer.byteOffset + at + 1, 4).getUint32(0, false);
      if (this.buffer.length - at - 5 < length) break;
      frames.push({ trailer: (flag & 0x80) !== 0, data: this.buffer.slice(at + 5, at + 5 + length) });
      at += 5 + length;
    }
    if (at) this.buffer = this.buffer.slice(at);
    return frames;
  }
  get pending() {
    return this.buffer.length;
  }
}

// "name: value" lines of a trailer frame, names in lower case.
export function parseTrailers(bytes) {
  const out = new Map();
  for (const line of new TextDecoder().decode(bytes).split('\r\n')) {
    const colon = line.indexOf(':');
    if (colon > 0) out.set(line.slice(0, colon).trim().toLowerCase(), line.slice(colon + 1).trim());
  }
  return out;
}

function statusOf(map) {
  const code = map.get('grpc-status');
  if (code === undefined || code === null || code === '') return null;
  let message = map.get('grpc-message') || '';
  try {
    message = decodeURIComponent(message);
  } catch {
    // not percent-encoded
  }
  return { code: Number(code), message };
}

function headerStatus(response) {
  const code = response.headers.get('grpc-status');
  if (code === null) return null;
  return statusOf(new Map([['grpc-status', code], ['grpc-message', response.headers.get('grpc-message') || '']]));
}

export class GrpcWebClient {
  // base: "http://host:port/wrpc"; fetchImpl: for tests in Node, else the global fetch.
  constructor(base, fetchImpl) {
    this.base = base.replace(/\/+$/, '');
    this.fetch = fetchImpl || ((...a) => fetch(...a));
    this.authHeader = 'authorization';
    this.token = '';
  }

  setToken(header, token) {
    this.authHeader = (header || 'Authorization').toLowerCase();
    this.token = token || '';
  }

  async open(method, requestType, message, { timeoutMs, signal } = {}) {
    const headers = {
      'content-type': 'application/grpc-web+proto',
      'x-grpc-web': '1',
      accept: 'application/grpc-web+proto',
    };
    if (this.token) headers[this.authHeader] = 'Bearer ' + this.token;
    if (timeoutMs) headers['grpc-timeout'] = `${Math.max(1, Math.round(timeoutMs))}m`;
    const body = frameMessage(requestType.encode(requestType.fromObject(message || {})).finish());
    let response;
    try {
      response = await this.fetch(`${this.base}/${method}`, { method: 'POST', headers, body, signal });
    } catch (e) {
      if (signal && signal.aborted) throw new GrpcError(GrpcCode.CANCELLED, 'cancelled');
      throw new GrpcError(GrpcCode.UNAVAILABLE, `${method}: ${e.message}`);
    }
    if (!response.ok) throw new GrpcError(GrpcCode.UNAVAILABLE, `${method}: HTTP ${response.status}`);
    return response;
  }

  // Answers the decoded response message (a plain object with defaults) or throws GrpcError.
  async unary(method, requestType, responseType, message, options) {
    const response = await this.open(method, requestType, message, options);
    const bytes = new Uint8Array(await response.arrayBuffer());
    const parser = new FrameParser();
    let answer = null;
    let status = headerStatus(response);
    for (const f of parser.push(bytes)) {
      if (f.trailer) status = statusOf(parseTrailers(f.data)) || status;
      else if (!answer) answer = f.data;
    }
    if (!status) throw new GrpcError(GrpcCode.UNKNOWN, `${method}: the answer carries no status`);
    if (status.code !== 0) throw new GrpcError(status.code, status.message);
    return toObject(responseType, answer || new Uint8Array(0));
  }

  // Calls `onMessage(raw bytes)` for each streamed message as it arrives; resolves at the end
  // of the stream with status OK, rejects with GrpcError otherwise.
  async stream(method, requestType, message, onMessage, options) {
    const response = await this.open(method, requestType, message, options);
    let status = headerStatus(response);
    const parser = new FrameParser();
    const reader = response.body.getReader();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        for (const f of parser.push(value)) {
          if (f.trailer) status = statusOf(parseTrailers(f.data)) || status;
          else await onMessage(f.data);
        }
      }
    } catch (e) {
      if (e instanceof GrpcError) throw e;
      if (options && options.signal && options.signal.aborted) throw new GrpcError(GrpcCode.CANCELLED, 'cancelled');
      throw new GrpcError(GrpcCode.UNAVAILABLE, `${method}: ${e.message}`);
    }
    if (parser.pending) throw new GrpcError(GrpcCode.UNKNOWN, `${method}: the stream ended inside a message`);
    if (!status) throw new GrpcError(GrpcCode.UNKNOWN, `${method}: the stream ended without a status`);
    if (status.code !== 0) throw new GrpcError(status.code, status.message);
  }
}

export function toObject(type, bytes) {
  return type.toObject(type.decode(bytes), { defaults: true, arrays: true, longs: Number, enums: String, bytes: Uint8Array });
}
