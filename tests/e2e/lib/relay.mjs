// The headless relay as a child process for browser tests, a stand-in
// extension client over the real socket, and a loopback proxy that can cut
// and refuse connections while the relay keeps running.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { SOURCE_DIR } from './browser.mjs';
import { RELAY_DEFAULT_PORT } from './static-server.mjs';

export const BINARY_DIR = process.env.KELMO_BINARY_DIR || path.join(SOURCE_DIR, 'build');
export const RELAY_PATH = path.join(BINARY_DIR, 'src', 'relay', 'kelmo-relay');

// Polls `check` (sync or async) until it gives a truthy value or the deadline passes.
export async function waitUntil(check, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function listenLoopback(server, port = 0) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

// A loopback port that was free a moment ago, never the relay's default.
export async function freePort() {
  for (let attempt = 0; attempt < 5; attempt++) {
    const server = net.createServer();
    const port = await listenLoopback(server);
    await new Promise((resolve) => server.close(resolve));
    if (port !== RELAY_DEFAULT_PORT) return port;
  }
  throw new Error('no free loopback port other than the relay default');
}

function statusAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let text = '';
    socket.setTimeout(1000, () => socket.destroy());
    socket.on('connect', () => socket.write('GET /status HTTP/1.0\r\n\r\n'));
    socket.on('data', (chunk) => { text += chunk; });
    socket.on('error', () => resolve(false));
    socket.on('close', () => resolve(/^HTTP\/1\.[01] 200/.test(text) && text.includes('"connectedClients"')));
  });
}

// Starts kelmo-relay on `port` with a fresh data folder. Resolves once it
// answers /status, or rejects with its error text if it exits first.
export async function startRelay(options = {}) {
  const port = options.port ?? await freePort();
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelmo-e2e-'));
  const child = spawn(RELAY_PATH, [], {
    env: { ...process.env, KELMO_PORT: String(port), KELMO_DATA_DIR: dataDir },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const relay = { port, dataDir, child, stderr: '', exitCode: undefined };
  child.stderr.on('data', (chunk) => { relay.stderr += chunk; });
  relay.exited = new Promise((resolve) => child.on('exit', (code) => {
    relay.exitCode = code;
    resolve(code);
  }));
  relay.stop = async () => {
    if (relay.exitCode === undefined) child.kill('SIGTERM');
    await relay.exited;
    fs.rmSync(dataDir, { recursive: true, force: true });
  };
  if (options.expectFailure) {
    await relay.exited;
    fs.rmSync(dataDir, { recursive: true, force: true });
    return relay;
  }
  try {
    await waitUntil(async () => relay.exitCode !== undefined || await statusAnswers(port), 'the relay to answer');
  } catch (e) {
    await relay.stop();
    throw e;
  }
  if (relay.exitCode !== undefined) {
    await relay.stop();
    throw new Error(`kelmo-relay exited: ${relay.stderr}`);
  }
  return relay;
}

// One extension over the relay's "/" socket, bound with HELLO. Every command
// it receives is kept in `messages`.
export async function connectExtension(port, profileId, version = '1.5.0') {
  const socket = new WebSocket(`ws://127.0.0.1:${port}/`, { origin: 'chrome-extension://kelmotestextension' });
  const extension = { socket, messages: [] };
  socket.on('message', (data) => {
    try {
      extension.messages.push(JSON.parse(String(data)));
    } catch {
      extension.messages.push({ unparsed: String(data) });
    }
  });
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  extension.send = (message) => socket.send(JSON.stringify(message));
  extension.waitFor = (match, what) => waitUntil(() => extension.messages.find(match), what);
  extension.close = () => new Promise((resolve) => {
    if (socket.readyState === WebSocket.CLOSED) return resolve();
    socket.once('close', resolve);
    socket.terminate();
  });
  extension.send({ action: 'HELLO', profileId, version });
  await extension.waitFor((m) => m.action === 'NAME', 'the NAME after HELLO');
  return extension;
}

// Forwards loopback connections to `targetPort`. `cut()` ends
// every open connection; while `refusing` is set, new ones are reset at once.
export async function startCutProxy(targetPort) {
  const pairs = new Set();
  const proxy = { refusing: false, accepted: 0 };
  const server = net.createServer((client) => {
    proxy.accepted += 1;
    if (proxy.refusing) {
      client.resetAndDestroy();
      return;
    }
    const upstream = net.connect(targetPort, '127.0.0.1');
    const pair = [client, upstream];
    pairs.add(pair);
    const drop = () => {
      pairs.delete(pair);
      client.destroy();
      upstream.destroy();
    };
    client.on('error', drop).on('close', drop);
    upstream.on('error', drop).on('close', drop);
    upstream.pipe(client);
    // The relay accepts only its own Host: rewrite it in the opening request,
    // then pass everything on unchanged.
    let head = Buffer.alloc(0);
    const readHead = (chunk) => {
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0 && head.length < 65536) return;
      client.off('data', readHead);
      const text = head.toString('latin1');
      const split = end < 0 ? text.length : end;
      const rewritten = text.slice(0, split).replace(/^Host:.*$/im, `Host: 127.0.0.1:${targetPort}`) + text.slice(split);
      upstream.write(Buffer.from(rewritten, 'latin1'));
      client.pipe(upstream);
    };
    client.on('data', readHead);
  });
  for (let attempt = 0; ; attempt++) {
    proxy.port = await listenLoopback(server);
    if (proxy.port !== RELAY_DEFAULT_PORT) break;
    await new Promise((resolve) => server.close(resolve));
    if (attempt === 4) throw new Error('no free loopback port other than the relay default');
  }
  proxy.cut = () => {
    for (const [client, upstream] of pairs) {
      client.resetAndDestroy();
      upstream.destroy();
    }
    pairs.clear();
  };
  proxy.close = () => new Promise((resolve) => {
    proxy.cut();
    server.close(() => resolve());
  });
  return proxy;
}
