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

// Splits a response body, fed in pieces, into data messages and the trailer frame. Pieces
// are kept as they come and each message is copied out once, when it is complete (a large
// message arrives in many pieces).
export class FrameParser {
  constructor() {
    this.chunks = [];
    this.size = 0;
  }
  // The first `n` bytes held (n <= size), taken out.
  take(n) {
    const first = this.chunks[0];
    let out;
    if (first.length >= n) {
      out = first.slice(0, n);
    } else {
      out = new Uint8Array(n);
      let at = 0;
      while (at < n) {
        const c = this.chunks[0];
        const part = Math.min(c.length, n - at);
        out.set(part === c.length ? c : c.subarray(0, part), at);
        at += part;
        if (part === c.length) this.chunks.shift();
        else this.chunks[0] = c.subarray(part);
      }
      this.size -= n;
      return out;
    }
    if (first.length === n) this.chunks.shift();
    else this.chunks[0] = first.subarray(n);
    this.size -= n;
    return out;
  }
  // The byte at `i` of those held, without taking it.
  peek(i) {
    for (const c of this.chunks) {
      if (i < c.length) return c[i];
      i -= c.length;
    }
    return 0;
  }
  // Answers the frames completed by `chunk`: {trailer: boolean, data: Uint8Array}.
  push(chunk) {
    if (chunk && chunk.length) {
      this.chunks.push(chunk);
      this.size += chunk.length;
    }
    const frames = [];
    while (this.size >= 5) {
      const flag = this.peek(0);
      const length = ((this.peek(1) << 24) | (this.peek(2) << 16) | (this.peek(3) << 8) | this.peek(4)) >>> 0;
      if (this.size - 5 < length) break;
      this.take(5);
      frames.push({ trailer: (flag & 0x80) !== 0, data: length ? this.take(length) : new Uint8Array(0) });
    }
    return frames;
  }
  get pending() {
    return this.size;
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
