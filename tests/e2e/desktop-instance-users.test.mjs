// The single-instance lock and socket are out of other users' reach. The program runs as an
// account of its own with its own home and runtime folder; the other user is `nobody`. Root
// plays both through setpriv, since root itself passes every permission check.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import {
  chmodSync, chownSync, lchownSync, mkdirSync, realpathSync, renameSync, rmSync, symlinkSync,
  writeFileSync,
} from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';
import {
  KELMO, asAccount, freePort, kelmoWindows, skipWithoutDesktop, startDesktop, unusedAccount,
  visibleWindow, waitFor,
} from './lib/desktop.mjs';

const run = promisify(execFile);
const skip = skipWithoutDesktop || (process.getuid() !== 0 && 'other users are played by root');
const lockName = (user) => `com.quendral.kelmo-sim-${user.uid}.lock`;
const socketName = (user) => `com.quendral.kelmo-siw-${user.uid}`;

async function namedAccount(name) {
  const [, , uid, gid] = (await run('getent', ['passwd', name])).stdout.trim().split(':');
  return { uid: Number(uid), gid: Number(gid) };
}

const runAs = (account, file, args) => run('setpriv', [...asAccount(account), file, ...args]);

// A program of `account` listening at `path`, open to all (mode 0777), that answers a line with
// "ok" as a running instance does, or, `silent`, answers nothing, as an instance that is ending.
// `connections` counts who reached it, `received` what they sent; `settled()` waits until
// everything it saw so far has been reported; `end()` stops listening and drops every peer
// unanswered, as an instance's exit does.
const LISTENER = `
const net = require('net'), fs = require('fs'), readline = require('readline');
const say = (message) => process.stdout.write(JSON.stringify(message) + '\\n');
const peers = new Set();
const server = net.createServer((peer) => {
  peers.add(peer);
  say({ event: 'connection' });
  peer.on('error', () => {});
  peer.on('data', (data) => {
    say({ event: 'data', text: data.toString() });
    if (data.includes(10) && process.argv[2] !== 'silent') peer.end('ok\\n');
  });
}).listen(process.argv[1], () => {
  fs.chmodSync(process.argv[1], 0o777);
  say({ event: 'listening' });
});
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (line === 'end') {
    server.close();
    for (const peer of peers) peer.destroy();
  }
  say({ event: 'settled' });
}).on('close', () => process.exit(0));
`;

async function listenAs(account, path, listeners, { silent = false } = {}) {
  const child = spawn('setpriv', [...asAccount(account), process.execPath, '-e', LISTENER, path, silent ? 'silent' : ''],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const listener = { connections: 0, received: '' };
  let settle;
  const ask = (line) => new Promise((resolve) => { settle = resolve; child.stdin.write(`${line}\n`); });
  listener.settled = () => ask('');
  listener.end = () => ask('end');
  listener.close = async () => {
    if (child.exitCode !== null) return;
    const ended = new Promise((resolve) => child.on('exit', resolve));
    child.stdin.end();
    await ended;
  };
  listeners.push(listener);
  await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).on('line', (line) => {
      const message = JSON.parse(line);
      if (message.event === 'listening') resolve();
      else if (message.event === 'connection') listener.connections++;
      else if (message.event === 'data') listener.received += message.text;
      else if (message.event === 'settled') settle();
    });
    child.on('exit', (code) => reject(new Error(`the listener ended (${code})`)));
  });
  return listener;
}

async function relayAnswers(port) {
  try {
    return (await fetch(`http://127.0.0.1:${port}/`)).ok;
  } catch {
    return false;
  }
}

// How a start turned out: its { code, signal } once it ended, or 'serving' once its relay answers.
async function outcome(kelmo, port) {
  let ended;
  kelmo.exited.then((result) => { ended = result; });
  return waitFor(async () => ended ?? ((await relayAnswers(port)) && 'serving'),
    { what: 'the start to serve or end', timeout: 30000 });
}

// The reason of a failed start: the text after "no se pudo abrir Kelmo: ".
function startError(kelmo) {
  const line = kelmo.stderr().split('\n').find((l) => l.startsWith('no se pudo abrir Kelmo: '));
  return line?.slice('no se pudo abrir Kelmo: '.length);
}

async function stop(desktop, kelmo) {
  kelmo.child.kill('SIGKILL');
  await kelmo.exited;
  await waitFor(async () => (await kelmoWindows(desktop)).length === 0, { what: 'the window gone' });
}

// Another user can put something in the runtime folder only while it is open.
async function whileOpen(folder, plant) {
  chmodSync(folder, 0o777);
  try {
    return await plant();
  } finally {
    chmodSync(folder, 0o700);
  }
}

// One desktop where the program runs as an account of its own and `nobody` is the other user.
// `listen(path)` starts a listener of nobody's; each is ended afterwards.
async function withUsers(body) {
  const user = await unusedAccount();
  const nobody = await namedAccount('nobody');
  const desktop = await startDesktop({ user });
  const listeners = [];
  try {
    await body({ user, nobody, desktop, listen: (path) => listenAs(nobody, path, listeners) });
  } finally {
    for (const listener of listeners) await listener.close();
    await desktop.close();
  }
}

// Nothing reached the planted listener, if there is one; it is ended.
async function assertUntouched(listener, name) {
  if (!listener) return;
  await listener.settled();
  assert.equal(listener.connections, 0, name);
  await listener.close();
}

// Connects to a local socket, sends `text` and reads until the other end closes.
function exchange(path, text) {
  return new Promise((resolve) => {
    let connected = false;
    let reply = '';
    const peer = connect(path, () => { connected = true; peer.write(text); });
    peer.on('data', (data) => { reply += data; });
    peer.on('error', () => {});
    peer.on('close', () => resolve({ connected, reply }));
  });
}

test('a lock or socket of another user in the shared temporary folder neither stops a start nor takes its hand-over', { skip }, () => withUsers(async ({ user, nobody, desktop, listen }) => {
  const lock = join(desktop.folders.tmp, lockName(user));
  const socket = join(desktop.folders.tmp, socketName(user));
  const attacks = [
    { name: 'an empty lock file', plant: async () => { await runAs(nobody, 'touch', [lock]); } },
    { name: 'a file at the socket path', plant: async () => { await runAs(nobody, 'touch', [socket]); } },
    { name: 'a lock file and a socket open to all that answers', plant: async () => {
      await runAs(nobody, 'touch', [lock]);
      return listen(socket);
    } },
  ];
  for (const { name, plant } of attacks) {
    const listener = await plant();
    const port = await freePort();
    const kelmo = await desktop.startKelmo({ port });
    assert.equal(await outcome(kelmo, port), 'serving', `${name}: ${kelmo.stderr()}`);
    await visibleWindow(desktop);
    await assertUntouched(listener, name);
    await stop(desktop, kelmo);
    rmSync(lock, { force: true });
    rmSync(socket, { force: true });
  }
}));

test('a lock or socket that another user put in the runtime folder, or a runtime folder open to others, fails the start with the reason and hands nothing over', { skip }, () => withUsers(async ({ user, nobody, desktop, listen }) => {
  const folder = desktop.folders.run;
  const lock = join(folder, lockName(user));
  const socket = join(folder, socketName(user));
  const cases = [
    { name: 'a lock file of another user',
      setup: () => whileOpen(folder, async () => { await runAs(nobody, 'touch', [lock]); }),
      reason: `${lock} es de otro usuario` },
    { name: 'a listening socket of another user',
      setup: () => whileOpen(folder, () => listen(socket)),
      reason: `${socket} es de otro usuario` },
    { name: 'a lock file and a listening socket of another user',
      setup: () => whileOpen(folder, async () => {
        await runAs(nobody, 'touch', [lock]);
        return listen(socket);
      }),
      reason: `${lock} es de otro usuario` },
    { name: 'a runtime folder that others can write',
      setup: () => chmodSync(folder, 0o777),
      reason: `la carpeta ${folder} está abierta a otros usuarios (modo 0777)` },
  ];
  for (const { name, setup, reason } of cases) {
    const listener = await setup();
    const port = await freePort();
    const kelmo = await desktop.startKelmo({ port });
    assert.deepEqual(await outcome(kelmo, port), { code: 101, signal: null }, name);
    assert.equal(startError(kelmo), reason, name);
    await assertUntouched(listener, name);
    chmodSync(folder, 0o700);
    rmSync(lock, { force: true });
    rmSync(socket, { force: true });
  }
}));

// Accounts with entries of their own, made for the test and removed afterwards: `own` has its
// private group and is a member of `extra` as well; `shared` has `users`, the group that every
// account shares on a system made without private groups, as its primary group.
async function withAccounts(body) {
  const tag = randomBytes(3).toString('hex');
  const names = { own: `kelmo-own-${tag}`, shared: `kelmo-shared-${tag}`, extra: `kelmo-extra-${tag}` };
  const undo = [];
  const make = async (command, args, removal) => {
    undo.unshift(removal);
    await run(command, args);
  };
  try {
    await make('groupadd', [names.extra], ['groupdel', names.extra]);
    // userdel removes the private group too; groupdel is for a useradd that stopped halfway.
    undo.unshift(['groupdel', names.own]);
    await make('useradd', ['-M', '-U', '-G', names.extra, '-s', '/usr/sbin/nologin', names.own], ['userdel', names.own]);
    await make('useradd', ['-M', '-N', '-g', 'users', '-s', '/usr/sbin/nologin', names.shared], ['userdel', names.shared]);
    const extra = Number((await run('getent', ['group', names.extra])).stdout.split(':')[2]);
    await body({ own: await namedAccount(names.own), shared: await namedAccount(names.shared), extra });
  } finally {
    for (const [command, ...args] of undo) await run(command, args).catch(() => {});
  }
}

// The home is above the folder the program makes in it when there is no runtime folder. Its
// group may write only when that is the user's private group, whichever group the program runs
// with (`sg` and `newgrp` change it), and only the user and root may write by its ACL. A
// refusal says what lets others write: the mode, or the ACL entry, which the mode hides.
test('a home that the user\'s private group may write in is taken, whichever group is in effect; one that a shared group or an ACL entry lets others write in fails the start', { skip }, () => withAccounts(async ({ own, shared, extra }) => {
  const cases = [
    { name: 'a home at 0775 of the private group, in effect', user: own },
    { name: 'a home at 0775 of the private group, a supplementary group in effect', user: own, effective: extra },
    { name: 'a home at 0775 of the shared group users, in effect', user: shared, refused: 'modo 0775' },
    { name: 'a home whose ACL lets another user write', user: own, acl: 'u:nobody:rwx',
      refused: 'modo 0775, ACL user:nobody:rwx' },
  ];
  for (const { name, user, effective, acl, refused } of cases) {
    const account = effective ? { ...user, gid: effective, groups: [user.gid, effective] } : user;
    const desktop = await startDesktop({ user: account });
    try {
      const home = realpathSync(desktop.folders.home);
      chownSync(home, user.uid, user.gid);
      chmodSync(home, 0o775);
      if (acl) await run('setfacl', ['-m', acl, home]);
      const port = await freePort();
      const kelmo = await desktop.startKelmo({ port, extraEnv: { XDG_RUNTIME_DIR: '' } });
      const result = await outcome(kelmo, port);
      if (refused) {
        assert.deepEqual(result, { code: 101, signal: null }, name);
        assert.equal(startError(kelmo), `otros usuarios pueden escribir en la carpeta ${home}, por encima de ${home}/.local/state/com.quendral.kelmo (${refused})`, name);
      } else {
        assert.equal(result, 'serving', `${name}: ${kelmo.stderr()}`);
      }
    } finally {
      await desktop.close();
    }
  }
}));

test('a second start of the same user hands over and shows the window; neither end of a hand-over talks to another user', { skip }, () => withUsers(async ({ user, desktop, listen }) => {
  const folder = desktop.folders.run;
  const socket = join(folder, socketName(user));
  const port = await freePort();
  const first = await desktop.startKelmo({ port });
  assert.equal(await outcome(first, port), 'serving', first.stderr());
  const window = await visibleWindow(desktop);
  await desktop.sh('wmctrl', ['-c', 'Kelmo']);
  await waitFor(async () => (await kelmoWindows(desktop, { visible: true })).length === 0, { what: 'the hidden window' });

  // The running instance cuts off a peer of another user (root here) without an answer.
  const { connected, reply } = await exchange(socket, '{"args":["kelmo"],"cwd":"/"}\n');
  assert.equal(connected, true);
  assert.equal(reply, '');

  // A program of another user at the socket's path, under a path owned by the user, is
  // refused by the later start: only the peer's user gives it away.
  const aside = `${socket}.aside`;
  renameSync(socket, aside);
  const listener = await whileOpen(folder, () => listen(socket));
  lchownSync(socket, user.uid, user.gid);
  const refused = await desktop.startKelmo({ port });
  assert.deepEqual(await refused.exited, { code: 101, signal: null });
  assert.equal(startError(refused), `la instancia que escucha en ${socket} es de otro usuario`);
  await listener.settled();
  assert.equal(listener.received, '');
  await listener.close();
  rmSync(socket);
  renameSync(aside, socket);
  assert.deepEqual(await kelmoWindows(desktop, { visible: true }), []);

  const second = await desktop.startKelmo({ port });
  assert.deepEqual(await second.exited, { code: 0, signal: null });
  assert.equal(await visibleWindow(desktop), window);
  assert.equal(first.child.exitCode, null);
}));

// Whatever a crash, a power cut or a mistake left at the lock's path: a start that can lock it
// serves; what cannot be a lock file fails the start with its reason. None ends 0 with nothing
// running, none hangs.
test('what sits at the lock path never stops a start silently', { skip }, () => withUsers(async ({ user, desktop }) => {
  const folder = desktop.folders.run;
  const lock = join(folder, lockName(user));
  const socket = join(folder, socketName(user));
  const stateFolder = join(desktop.folders.home, '.local/state/com.quendral.kelmo');
  const stateLock = join(stateFolder, lockName(user));
  // Made by root, then given to the user, as the user would have made it.
  const own = (path) => lchownSync(path, user.uid, user.gid);
  const cases = [
    { name: 'an empty file', plant: () => { writeFileSync(lock, ''); own(lock); } },
    { name: 'a file of garbage', plant: () => { writeFileSync(lock, Buffer.from([0xff, 0, 10, 0x41])); own(lock); } },
    { name: 'a read-only file', plant: () => { writeFileSync(lock, 'left\n'); own(lock); chmodSync(lock, 0o400); } },
    { name: 'an empty file in the state folder, without a runtime folder',
      env: { XDG_RUNTIME_DIR: '' },
      plant: async () => {
        await runAs(user, 'mkdir', ['-p', '-m', '700', stateFolder]);
        await runAs(user, 'touch', [stateLock]);
      } },
    { name: 'a dangling symlink', plant: () => { symlinkSync(join(folder, 'missing'), lock); own(lock); },
      reason: `${lock} es un enlace simbólico` },
    { name: 'a symlink to a file of the user', plant: async () => {
      await runAs(user, 'touch', [join(folder, 'target')]);
      symlinkSync(join(folder, 'target'), lock);
      own(lock);
    }, reason: `${lock} es un enlace simbólico` },
    { name: 'a directory', plant: () => { mkdirSync(lock); own(lock); }, reason: `${lock} es una carpeta` },
    { name: 'a FIFO', plant: () => runAs(user, 'mkfifo', [lock]), reason: `${lock} es una tubería con nombre` },
    { name: 'a socket', plant: () => runAs(user, '/usr/bin/python3', ['-c', 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])', lock]),
      reason: `${lock} es un socket` },
    { name: 'a directory at the socket path', plant: () => { mkdirSync(socket); own(socket); },
      reason: `${socket} es una carpeta` },
  ];
  for (const { name, plant, env = {}, reason } of cases) {
    await plant();
    const port = await freePort();
    const kelmo = await desktop.startKelmo({ port, extraEnv: env });
    const result = await outcome(kelmo, port);
    if (reason) {
      assert.deepEqual(result, { code: 101, signal: null }, name);
      assert.equal(startError(kelmo), reason, name);
    } else {
      assert.equal(result, 'serving', `${name}: ${kelmo.stderr()}`);
      await visibleWindow(desktop);
      await stop(desktop, kelmo);
    }
    for (const path of [lock, socket, stateLock, join(folder, 'target')]) rmSync(path, { recursive: true, force: true });
  }
}));

// A process of the user's holding the lock with flock(1), until `release()`.
async function holdLock(account, path) {
  const child = spawn('setpriv', [...asAccount(account), 'flock', path, '/bin/sh', '-c', 'echo held; exec cat'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.on('exit', (code) => reject(new Error(`flock ended (${code})`)));
  });
  const ended = new Promise((resolve) => child.on('exit', resolve));
  return {
    release: async () => {
      child.stdin.end();
      await ended;
    },
  };
}

test('while a process holds the lock a start hands over, sending no arguments that would make its line too long, or takes the place of an instance that ends meanwhile', { skip }, () => withUsers(async ({ user, desktop }) => {
  const folder = desktop.folders.run;
  const lock = join(folder, lockName(user));
  const socket = join(folder, socketName(user));
  let holder = await holdLock(user, lock);
  const listeners = [];
  try {
    // No one listens: the start gives up looking and ends 0.
    const port = await freePort();
    const alone = await desktop.startKelmo({ port });
    assert.deepEqual(await alone.exited, { code: 0, signal: null }, alone.stderr());

    const listener = await listenAs(user, socket, listeners);
    const long = Array.from({ length: 10 }, () => 'x'.repeat(120 * 1024));
    for (const [args, sent] of [[['--uno'], [KELMO, '--uno']], [long, []]]) {
      listener.received = '';
      const start = await desktop.startKelmo({ port, args });
      assert.deepEqual(await start.exited, { code: 0, signal: null }, start.stderr());
      await listener.settled();
      assert.ok(listener.received.length <= 1 << 20, `${listener.received.length} bytes`);
      assert.deepEqual(JSON.parse(listener.received), { args: sent, cwd: desktop.dir });
    }
    assert.equal((await kelmoWindows(desktop)).length, 0);
    await listener.close();
    rmSync(socket);

    // The instance takes the connection and ends without answering, letting go of the lock
    // before or as it drops the connection: the start runs in its place.
    for (const order of ['lock first', 'together']) {
      const ending = await listenAs(user, socket, listeners, { silent: true });
      const start = await desktop.startKelmo({ port });
      await waitFor(() => ending.received.includes('\n'), { what: 'the start handing over' });
      if (order === 'lock first') {
        await holder.release();
        await ending.end();
      } else {
        await Promise.all([holder.release(), ending.end()]);
      }
      assert.equal(await outcome(start, port), 'serving', `${order}: ${start.stderr()}`);
      await visibleWindow(desktop);
      await stop(desktop, start);
      await ending.close();
      rmSync(lock);
      rmSync(socket, { force: true });
      holder = await holdLock(user, lock);
    }
  } finally {
    for (const listener of listeners) await listener.close();
    await holder.release();
  }
}));
