// The messages between a viewer and its geometry workers (and between the two workers), by
// their `type`. The viewer starts two workers; the first may also start the page (boot.js).
//
// To a worker:
//   ApiToken   {token}                      the REST API's token the page found (or null), for
//                                           the settings the first worker reads at its start
//   Peer       {port}                       to the first worker: a port to the second
//   FromPeer   {port}                       to the second worker: messages come on this port
//   Init       {base, header, token}        the RPC address and the connection to call with
//   Load       {id, reps, generation}       stream these representations
//   CancelAll  {}                           end every stream
// From a worker:
//   Connected  {settings, base, header, token}  the first worker connected at its start
//   Booted     {init, structures, loads} | {failed}  it opened the page's workspace (its
//                                           models' structures, the loads it started), or not
//   Batch      {id, generation, reps, bytes, decodeMs, times}  decoded representations
//   Done       {id, generation}             a load's stream ended
//   Error      {id, generation, message, code}  a load's stream failed
export const WorkerMessage = Object.freeze({
  ApiToken: 'api-token',
  Peer: 'peer',
  FromPeer: 'from-peer',
  Init: 'init',
  Load: 'load',
  CancelAll: 'cancel-all',
  Connected: 'connected',
  Booted: 'booted',
  Batch: 'batch',
  Done: 'done',
  Error: 'error',
});

// A first worker named so starts the page's workspace at once ("start <uuid or nothing>").
export const START_NAME = 'start';
