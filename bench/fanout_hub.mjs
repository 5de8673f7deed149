// A Node hub for the fan-out benchmark: the relay's frames on Node's http and the `ws`
// package, with none of the relay's logic (the same contract as bench_fanout_hub).
//
//   node bench/fanout_hub.mjs <port>
import http from 'node:http';
import { WebSocketServer } from 'ws';

const BODY_LIMIT = 2097152;
const MESSAGE_LIMIT = 64 * 1024 * 1024;
const port = Number(process.argv[2]);

let dropCounter = 0;
const sockets = new Set();

// The relay's OPEN_URL shape, keys in the same order.
function openUrlFrame(url) {
  dropCounter += 1;
  return JSON.stringify({ action: 'OPEN_URL', dropId: `1-${dropCounter}`, timestamp: Date.now(), url });
}

function reply(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

const server = http.createServer((req, res) => {
  if (req.method !== 'POST' || req.url !== '/drop') return reply(res, 404, '');
  const chunks = [];
  let size = 0;
  req.on('data', (chunk) => {
    size += chunk.length;
    if (size <= BODY_LIMIT) chunks.push(chunk);
  });
  req.on('end', () => {
    if (size > BODY_LIMIT) return reply(res, 413, '');
    let parsed;
    try {
      parsed = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      parsed = null;
    }
    if (!parsed || typeof parsed !== 'object' || typeof parsed.url !== 'string') {
      return reply(res, 400, '{"error":"no url"}');
    }
    const frame = openUrlFrame(parsed.url);
    for (const ws of sockets) ws.send(frame);
    reply(res, 200, JSON.stringify({ broadcastedTo: sockets.size, success: true, url: parsed.url }));
  });
});
// The benchmark keeps one connection per monitor for the whole run.
server.keepAliveTimeout = 0;
server.requestTimeout = 0;

const wss = new WebSocketServer({ noServer: true, maxPayload: MESSAGE_LIMIT, perMessageDeflate: false });
server.on('upgrade', (req, socket, head) => {
  wss.handleUpgrade(req, socket, head, (ws) => {
    sockets.add(ws);
    ws.on('close', () => sockets.delete(ws));
    ws.on('error', () => sockets.delete(ws));
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      let message;
      try {
        message = JSON.parse(data.toString('utf8'));
      } catch {
        return;
      }
      if (!message || typeof message !== 'object') return;
      if (message.type === 'ping') return ws.send('{"type":"pong"}');
      if (message.action !== 'BROADCAST_DROP' || typeof message.url !== 'string') return;
      const frame = openUrlFrame(message.url);
      for (const other of sockets) if (other !== ws) other.send(frame);
    });
  });
});

server.listen(port, '127.0.0.1');
process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
