// The desktop test fixture: a private X display and D-Bus session (xvfb-run, dbus-run-session)
// with the panel of desktop_panel.py and openbox, the real kelmo binary started in it, and
// helpers to read the tray, the window (xdotool, import) and the page (DevTools protocol).
import { spawn, execFile } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, chmodSync, chownSync, copyFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';
import WebSocket from 'ws';

const run = promisify(execFile);
export const SOURCE_DIR = process.env.KELMO_SOURCE_DIR ?? new URL('../../..', import.meta.url).pathname;
export const BINARY_DIR = process.env.KELMO_BINARY_DIR ?? join(SOURCE_DIR, 'build');
export const KELMO = join(BINARY_DIR, 'src/main/kelmo');
// The desktop program is optional (KELMO_DESKTOP); its tests skip when it was not built.
export const skipWithoutDesktop = existsSync(KELMO) ? false : 'the desktop program is not built';
export const ARTIFACTS = join(SOURCE_DIR, 'tests/artifacts');
// Starting the web engine takes a few seconds on a busy machine.
const STARTUP_TIMEOUT = 30000;
const PANEL = join(SOURCE_DIR, 'tests/e2e/lib/desktop_panel.py');

// Polls `probe` until it gives a truthy value; throws with the last value or error at the deadline.
export async function waitFor(probe, { timeout = 20000, interval = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last: ${last}`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// A port that is free now, below the kernel's ephemeral range (32768 and up), so that no other
// test's port-0 bind can take it between this check and the program's own bind.
export async function freePort() {
  for (let attempt = 0; attempt < 100; attempt++) {
    const candidate = 20000 + Math.floor(Math.random() * 12000);
    const free = await new Promise((resolve) => {
      const server = createServer();
      server.once('error', () => resolve(false));
      server.listen(candidate, '127.0.0.1', () => server.close(() => resolve(true)));
    });
    if (free) return candidate;
  }
  throw new Error('no free port found');
}

// Whether a relay answers /status on the port.
export async function serves(port) {
  try {
    return (await fetch(`http://127.0.0.1:${port}/status`)).status === 200;
  } catch {
    return false;
  }
}

// Starts a relay (`file` and `args`, a wrapper's included) with `options` for spawn, waits
// until it serves on `port`, then ends it.
export async function relayServes(file, args, { port, what, ...options }) {
  const relay = spawn(file, args, { ...options, stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => relay.on('exit', resolve));
  try {
    await waitFor(() => serves(port), { what, timeout: STARTUP_TIMEOUT });
  } finally {
    relay.kill('SIGKILL');
    await exited;
  }
}

// The arguments of `setpriv` that run a program as `account` ({ uid, gid }, and `groups`, its
// supplementary groups, if any) and nothing else.
export function asAccount(account) {
  const groups = account.groups ? ['--groups', account.groups.join(',')] : ['--clear-groups'];
  return ['--reuid', String(account.uid), '--regid', String(account.gid), ...groups, '--'];
}

// An account for the program in tests where users meet: a uid and gid that no account entry
// names, so that nothing on the machine is changed or reached (root runs anything as it with
// setpriv). It has no session bus: the bus daemon refuses uids without an entry.
export async function unusedAccount() {
  for (let id = 40000; id < 41000; id++) {
    const known = await Promise.all(['passwd', 'group'].map((db) =>
      run('getent', [db, String(id)]).then(() => true, () => false)));
    if (!known.includes(true)) return { uid: id, gid: id };
  }
  throw new Error('no unused uid found');
}

// One private desktop: folders, display, bus, panel. `close()` ends everything it started.
// With `user` ({ uid, gid }), the program runs as that account, which owns the runtime, home
// and data folders; the temporary folder is shared as /tmp is, and the desktop itself stays
// root's.
export async function startDesktop({ user } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'kelmo-desktop-'));
  const folders = { tmp: join(dir, 'tmp'), run: join(dir, 'run'), home: join(dir, 'home'), data: join(dir, 'data') };
  for (const folder of Object.values(folders)) mkdirSync(folder);
  chmodSync(folders.run, 0o700);
  if (user) {
    chmodSync(dir, 0o755);
    chmodSync(folders.tmp, 0o1777);
    for (const folder of [folders.run, folders.home, folders.data]) chownSync(folder, user.uid, user.gid);
    mkdirSync(join(dir, 'session-home'));
  }
  const baseEnv = {
    PATH: process.env.PATH,
    HOME: user ? join(dir, 'session-home') : folders.home,
    TMPDIR: folders.tmp,
    XDG_RUNTIME_DIR: folders.run,
    LANG: 'C.UTF-8',
  };
  // A random first display number keeps parallel sessions from racing for the same one.
  const firstDisplay = String(100 + Math.floor(Math.random() * 5000));
  const session = spawn('xvfb-run', ['-a', '-n', firstDisplay, '-s', '-screen 0 1400x900x24',
    'dbus-run-session', '--', '/usr/bin/python3', PANEL], { env: baseEnv, stdio: ['pipe', 'pipe', 'pipe'] });
  let sessionErrors = '';
  session.stderr.on('data', (chunk) => { sessionErrors += chunk; });
  const events = [];
  const waiting = new Map();
  let nextId = 1;
  let ready;
  const readyPromise = new Promise((resolve, reject) => {
    ready = resolve;
    session.on('exit', (code) => reject(new Error(`desktop session ended (${code}): ${sessionErrors}`)));
  });
  createInterface({ input: session.stdout }).on('line', (line) => {
    let message;
    try { message = JSON.parse(line); } catch { return; }
    if (message.event === 'ready') ready(message);
    else if (message.event) events.push(message);
    else if (waiting.has(message.id)) {
      waiting.get(message.id)(message);
      waiting.delete(message.id);
    }
  });
  // One request to the panel: its value, or a thrown error.
  const panel = (cmd, extra = {}) => {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      waiting.set(id, (reply) => (reply.ok ? resolve(reply.value) : reject(new Error(reply.error))));
      session.stdin.write(JSON.stringify({ id, cmd, ...extra }) + '\n');
    });
  };
  const hello = await readyPromise;
  const env = { ...baseEnv, ...hello.env };
  let kelmoEnv = env;
  if (user) {
    // The display's cookie, readable by the account; a bus address that no one listens on.
    const cookie = join(folders.home, '.Xauthority');
    copyFileSync(hello.env.XAUTHORITY, cookie);
    chownSync(cookie, user.uid, user.gid);
    kelmoEnv = { ...env, HOME: folders.home, XAUTHORITY: cookie, DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(dir, 'no-bus')}` };
  }
  // On a busy machine openbox can still be starting: xdotool and wmctrl refuse to act on a
  // display whose window manager does not yet announce what it supports.
  await waitFor(async () => {
    await run('wmctrl', ['-m'], { env, timeout: 15000 });
    await run('wmctrl', ['-l'], { env, timeout: 15000 });
    const { stdout } = await run('xprop', ['-root', '_NET_SUPPORTED'], { env, timeout: 15000 });
    return stdout.includes('_NET_ACTIVE_WINDOW') && stdout.includes('_NET_CLIENT_LIST');
  }, { what: 'the window manager', timeout: STARTUP_TIMEOUT }).catch(async (error) => {
    // What openbox said, whether it still runs or ended (the panel starts it again a few times).
    const openbox = await Promise.race([
      panel('openbox'),
      new Promise((resolve) => { setTimeout(resolve, 5000, 'no answer from the panel').unref(); }),
    ]).catch((failure) => `unknown: ${failure}`);
    error.message += `; openbox: ${JSON.stringify(openbox)}`;
    session.stdin.end();
    if (session.exitCode === null) await new Promise((resolve) => session.on('exit', resolve));
    rmSync(dir, { recursive: true, force: true });
    throw error;
  });
  const kelmos = [];

  const desktop = {
    dir, folders, env, events, user, panel,
    // Runs a command in the desktop; its standard output.
    async sh(file, args) {
      const { stdout } = await run(file, args, { env, timeout: 15000 });
      return stdout;
    },
    // Starts `program` (the built kelmo unless given) with `args` in the folder `cwd`, through
    // `wrapper` (a command and its arguments, such as ['nohup']) when given; resolves to a
    // handle with its exit promise and DevTools port.
    async startKelmo({ port, extraEnv = {}, args: kelmoArgs = [], wrapper = [], program = KELMO, cwd = dir } = {}) {
      const debugPort = await freePort();
      const [file, ...args] = [
        ...wrapper,
        ...(user ? ['setpriv', ...asAccount(user), program] : [program]),
        ...kelmoArgs,
      ];
      const child = spawn(file, args, {
        cwd,
        env: {
          ...kelmoEnv,
          KELMO_PORT: String(port),
          KELMO_DATA_DIR: folders.data,
          QT_QPA_PLATFORM: 'xcb',
          QTWEBENGINE_DISABLE_SANDBOX: '1',
          QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
          QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
          ...extraEnv,
        },
        stdio: ['ignore', 'inherit', 'pipe'],
      });
      let stderr = '';
      child.stderr.on('data', (chunk) => { stderr += chunk; });
      const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
      const kelmo = { child, exited, debugPort, stderr: () => stderr };
      kelmos.push(kelmo);
      return kelmo;
    },
    async close() {
      for (const kelmo of kelmos) {
        if (kelmo.child.exitCode === null && kelmo.child.signalCode === null) {
          kelmo.child.kill('SIGKILL');
          await kelmo.exited;
        }
      }
      session.stdin.end();
      if (session.exitCode === null) await new Promise((resolve) => session.on('exit', resolve));
      rmSync(dir, { recursive: true, force: true });
    },
  };
  return desktop;
}

// The tray item's tooltip text (the panel's ToolTip title).
export async function tooltip(desktop) {
  return (await desktop.panel('tooltip')).title;
}

// The X windows titled exactly "Kelmo"; only the mapped ones with `visible`.
export async function kelmoWindows(desktop, { visible = false } = {}) {
  const args = ['search', ...(visible ? ['--onlyvisible'] : []), '--name', '^Kelmo$'];
  try {
    return (await desktop.sh('xdotool', args)).split('\n').filter(Boolean);
  } catch {
    return [];  // xdotool exits 1 when nothing matches
  }
}

export async function windowGeometry(desktop, id) {
  const out = await desktop.sh('xdotool', ['getwindowgeometry', '--shell', id]);
  return Object.fromEntries(out.trim().split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
}

// A DevTools session on the window's page, found through QTWEBENGINE_REMOTE_DEBUGGING.
export async function connectPage(kelmo) {
  const target = await waitFor(async () => {
    const list = await (await fetch(`http://127.0.0.1:${kelmo.debugPort}/json`)).json();
    return list.find((t) => t.type === 'page' && t.url.startsWith('kelmo://localhost'));
  }, { what: 'the page in the DevTools list', timeout: STARTUP_TIMEOUT });
  const socket = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => { socket.on('open', resolve); socket.on('error', reject); });
  let nextId = 1;
  const pending = new Map();
  // Protocol events (those of the domains a test enabled), in arrival order.
  const events = [];
  socket.on('message', (data) => {
    const message = JSON.parse(data);
    if (message.method) events.push(message);
    else if (pending.has(message.id)) {
      pending.get(message.id)(message);
      pending.delete(message.id);
    }
  });
  const send = (method, params = {}) => new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    socket.send(JSON.stringify({ id, method, params }));
  });
  const page = {
    target,
    send,
    events,
    // Evaluates an expression in the page (promises awaited); its value, or a thrown error.
    async evaluate(expression) {
      const reply = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
      if (reply.error) throw new Error(reply.error.message);
      if (reply.result.exceptionDetails) {
        const details = reply.result.exceptionDetails;
        throw new Error(details.exception?.description ?? details.exception?.value ?? details.text);
      }
      return reply.result.result.value;
    },
    close() { socket.close(); },
  };
  // The list names the page as soon as it is asked for, while the view may still hold its
  // first empty document: wait for the page itself, loaded.
  try {
    await waitFor(() => page.evaluate(
      "location.href.startsWith('kelmo://localhost/') && document.readyState === 'complete'"),
    { what: 'the page loaded', timeout: STARTUP_TIMEOUT });
  } catch (error) {
    page.close();
    throw error;
  }
  return page;
}

// The colour of one screen pixel in a screenshot file, as "r,g,b".
export async function pixel(desktop, file, x, y) {
  const out = await desktop.sh('convert', [file, '-format', `%[fx:int(255*p{${x},${y}}.r)],%[fx:int(255*p{${x},${y}}.g)],%[fx:int(255*p{${x},${y}}.b)]`, 'info:']);
  return out.trim();
}

// The X ids (decimal, as xdotool gives them) of the windows the window manager manages.
async function managedWindows(desktop) {
  const lines = (await desktop.sh('wmctrl', ['-l'])).split('\n').filter(Boolean);
  return lines.map((line) => String(parseInt(line.split(/\s+/)[0], 16)));
}

// Waits until the process has a visible "Kelmo" window that the window manager manages
// (only then do wmctrl and xdotool reach it); its X id.
export async function visibleWindow(desktop) {
  const [id] = await waitFor(async () => {
    const managed = await managedWindows(desktop);
    const ids = (await kelmoWindows(desktop, { visible: true })).filter((i) => managed.includes(i));
    return ids.length > 0 && ids;
  }, { what: 'a visible "Kelmo" window, managed', timeout: STARTUP_TIMEOUT });
  return id;
}

export async function waitForTrayItem(desktop) {
  return waitFor(() => desktop.events.find((e) => e.event === 'registered'), { what: 'the tray item', timeout: STARTUP_TIMEOUT });
}
