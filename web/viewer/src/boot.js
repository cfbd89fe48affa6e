// The viewer page's first lines, built into its <head>: they run before the viewer's script
// has loaded.
// - A token for the REST API in the address's fragment (#token=...) goes to the tab's session
//   storage and out of the address at once: a link can carry it, and it never reaches a server.
// - The geometry workers start: the first connects, opens the page's workspace and asks for its
//   geometry meanwhile; their messages wait in window.vyrBoot for the page's <vyr-viewer link>.
import { TOKEN_KEY } from './token.js';
import { START_NAME, WorkerMessage as Msg } from './messages.js';

function takeTokenFromAddress() {
  try {
    const hash = new URLSearchParams(location.hash.slice(1));
    if (!hash.has('token')) return;
    const token = hash.get('token');
    hash.delete('token');
    const rest = hash.toString();
    history.replaceState(history.state, '', location.pathname + location.search + (rest ? `#${rest}` : ''));
    if (token) sessionStorage.setItem(TOKEN_KEY, token);
  } catch (e) {
    console.warn('token in the address', e.name);
  }
}

function startWorkers() {
  try {
    const workspace = new URLSearchParams(location.search).get('workspace') || '';
    const workers = [new Worker('worker.js', { name: `${START_NAME} ${workspace}` }), new Worker('worker.js')];
    const inbox = [];
    for (const w of workers) w.onmessage = (e) => inbox.push(e.data);
    const channel = new MessageChannel();
    workers[1].postMessage({ type: Msg.FromPeer, port: channel.port2 }, [channel.port2]);
    workers[0].postMessage({ type: Msg.Peer, port: channel.port1 }, [channel.port1]);
    let token = null;
    try {
      token = sessionStorage.getItem(TOKEN_KEY);
    } catch {
      token = null;
    }
    workers[0].postMessage({ type: Msg.ApiToken, token });
    window.vyrBoot = { workers, inbox };
  } catch (e) {
    console.warn('early start', e);
  }
}

takeTokenFromAddress();
startWorkers();
