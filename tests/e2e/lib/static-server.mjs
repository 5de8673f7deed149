// A small static file server for browser tests: serves one folder on
// 127.0.0.1, on a free port chosen by the system (never the relay's default
// port, where the page's relay bridge would wake up).
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';

export const RELAY_DEFAULT_PORT = 45678;

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
};

// Maps a request path to a file inside root, or null when it would leave it.
function resolveInside(root, pathname) {
  let decoded;
  try {
    decoded = decodeURIComponent(pathname);
  } catch {
    return null;
  }
  if (decoded.includes('\0')) return null;
  const file = path.resolve(root, '.' + (decoded.endsWith('/') ? decoded + 'index.html' : decoded));
  return file === root || file.startsWith(root + path.sep) ? file : null;
}

async function handle(root, req, res) {
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    res.writeHead(405, { Allow: 'GET, HEAD' }).end();
    return;
  }
  const file = resolveInside(root, new URL(req.url, 'http://127.0.0.1').pathname);
  let body = null;
  if (file) {
    try {
      body = await fs.readFile(file);
    } catch {
      body = null;
    }
  }
  if (!body) {
    res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
    return;
  }
  res.writeHead(200, {
    'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
    'Content-Length': body.length,
    'Cache-Control': 'no-store',
  });
  res.end(req.method === 'HEAD' ? undefined : body);
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

// Starts serving `root`; resolves to { port, origin, url(p), close() }.
export async function startStaticServer(root) {
  const base = path.resolve(root);
  for (let attempt = 0; attempt < 5; attempt++) {
    const server = http.createServer((req, res) => {
      handle(base, req, res).catch(() => res.destroy());
    });
    const port = await listen(server);
    if (port === RELAY_DEFAULT_PORT) {
      await new Promise((resolve) => server.close(resolve));
      continue;
    }
    const origin = `http://127.0.0.1:${port}`;
    return {
      port,
      origin,
      url: (p = '/') => origin + p,
      close: () => new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
    };
  }
  throw new Error('no free loopback port other than the relay default');
}
