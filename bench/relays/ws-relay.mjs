// A WebSocket relay on the npm `ws` package, as a Node service would write
// one: each browser connection dials the same path on the upstream (wss, no
// certificate check) and whole messages go both ways, keeping their type.
// Flow control through the public API: a side stops reading while more than
// 1 MiB it sent to the other is not yet written out.
//
//   node ws-relay.mjs PORT wss://127.0.0.1:UPSTREAM_PORT
import { WebSocket, WebSocketServer } from 'ws';

const [port, upstream] = process.argv.slice(2);
const HIGH = 1 << 20;
const MAX = 256 << 20;

function pipe(from, to, pending) {
  let waiting = 0; // bytes handed to `to` and not yet written
  const send = (data, isBinary) => {
    waiting += data.length;
    to.send(data, { binary: isBinary }, () => {
      waiting -= data.length;
      if (waiting < HIGH && from.isPaused) from.resume();
    });
    if (waiting >= HIGH && !from.isPaused) from.pause();
  };
  for (const [data, isBinary] of pending) send(data, isBinary);
  pending.length = 0;
  from.on('message', (data, isBinary) => {
    if (to.readyState === WebSocket.OPEN) send(data, isBinary);
  });
}

const server = new WebSocketServer({
  host: '127.0.0.1',
  port: Number(port),
  perMessageDeflate: false,
  maxPayload: MAX,
  handleProtocols: (protocols) => (protocols.has('binary') ? 'binary' : false),
});

server.on('connection', (browser, request) => {
  const node = new WebSocket(upstream + request.url, ['binary'], {
    rejectUnauthorized: false,
    perMessageDeflate: false,
    maxPayload: MAX,
  });
  const early = [];
  const keep = (data, isBinary) => early.push([data, isBinary]);
  browser.on('message', keep);
  node.on('open', () => {
    browser.off('message', keep);
    pipe(browser, node, early);
    pipe(node, browser, []);
  });
  const end = () => {
    browser.terminate();
    node.terminate();
  };
  browser.on('close', end);
  node.on('close', end);
  browser.on('error', end);
  node.on('error', end);
});

server.on('listening', () => console.log(`ws-relay listening on ${port}`));
process.on('SIGTERM', () => process.exit(0));
