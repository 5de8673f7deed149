// Kelmo installed as a desktop program: `cmake --install` into a staging folder (DESTDIR),
// checked file by file; the Debian package that CPack makes, read back with dpkg-deb; and the
// installed programs started by name from PATH with the source and build trees out of sight.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { promisify } from 'node:util';
import {
  BINARY_DIR, SOURCE_DIR, freePort, kelmoWindows, serves, skipWithoutDesktop, startDesktop,
  visibleWindow, waitFor,
} from './lib/desktop.mjs';

const run = promisify(execFile);
const skip = skipWithoutDesktop;

const PREFIX = '/usr/local';
const ENTRY = 'share/applications/com.quendral.kelmo.desktop';
const ICON_SIZES = [32, 128, 256];
const icon = (size) => `share/icons/hicolor/${size}x${size}/apps/com.quendral.kelmo.png`;
const INSTALLED = ['bin/kelmo', 'bin/kelmo-relay', ENTRY, ...ICON_SIZES.map(icon)].sort();

let stage;
before(async () => {
  if (skip) return;
  stage = mkdtempSync(join(tmpdir(), 'kelmo-install-'));
  // As the one component that is everything, so that build/install_manifest.txt stays the list
  // of a real install.
  await run('cmake', ['--install', BINARY_DIR, '--prefix', PREFIX, '--component', 'kelmo'],
    { env: { ...process.env, DESTDIR: stage } });
});
after(() => { if (stage) rmSync(stage, { recursive: true, force: true }); });

// Every file under `folder`, as paths relative to it.
function filesUnder(folder) {
  return readdirSync(folder, { recursive: true })
    .map((name) => join(folder, name))
    .filter((path) => !statSync(path).isDirectory())
    .map((path) => relative(folder, path))
    .sort();
}

// The width and height in a PNG file's header.
function pngSize(path) {
  const bytes = readFileSync(path);
  assert.deepEqual(bytes.subarray(0, 8), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), path);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

// A key of the desktop entry's main group.
function entryValue(path, key) {
  const line = readFileSync(path, 'utf8').split('\n').find((l) => l.startsWith(`${key}=`));
  return line?.slice(key.length + 1);
}

test('cmake --install lays out the two programs, the desktop entry that desktop-file-validate passes and the icons at their sizes, and nothing else', { skip }, async () => {
  const root = join(stage, PREFIX);
  assert.deepEqual(filesUnder(stage), INSTALLED.map((path) => relative('/', join(PREFIX, path))));
  for (const program of ['bin/kelmo', 'bin/kelmo-relay']) {
    assert.equal(statSync(join(root, program)).mode & 0o777, 0o755, program);
  }
  const entry = join(root, ENTRY);
  assert.equal(readFileSync(entry, 'utf8'), readFileSync(join(SOURCE_DIR, 'src/main/com.quendral.kelmo.desktop'), 'utf8'));
  // Not even a hint: the one it gives for two main categories is a menu listing Kelmo twice.
  const { stdout, stderr } = await run('desktop-file-validate', [entry]);
  assert.equal(stdout + stderr, '');
  for (const size of ICON_SIZES) assert.deepEqual(pngSize(join(root, icon(size))), [size, size], icon(size));
});

test('cpack makes kelmo_1.5.1_amd64.deb, with its fields, Depends from the binaries and the files under /usr', { skip }, async (t) => {
  const out = mkdtempSync(join(tmpdir(), 'kelmo-deb-'));
  t.after(() => rmSync(out, { recursive: true, force: true }));
  await run('cpack', ['-G', 'DEB', '--config', join(BINARY_DIR, 'CPackConfig.cmake'), '-B', out], { cwd: out });
  const deb = join(out, 'kelmo_1.5.1_amd64.deb');
  assert.ok(readdirSync(out).includes('kelmo_1.5.1_amd64.deb'), readdirSync(out).join(' '));

  const fields = {};
  for (const name of ['Package', 'Version', 'Architecture', 'Section', 'Priority', 'Description', 'Depends']) {
    fields[name] = (await run('dpkg-deb', ['-f', deb, name])).stdout.trim();
  }
  const { Depends, ...plain } = fields;
  assert.deepEqual(plain, {
    Package: 'kelmo',
    Version: '1.5.1',
    Architecture: 'amd64',
    Section: 'x11',
    Priority: 'optional',
    Description: 'Kelmo: reparte los drops entre los perfiles de Chrome con Quendral',
  });
  // dpkg-shlibdeps names each library's package with the least version the binaries need;
  // the relay's libraries show that it looked at kelmo-relay too. What Qt loads at run time
  // comes with two of them: the web engine's helper process (libqt6webenginecore6-bin) and the
  // X platform plugin (libqt6gui6).
  const depends = new Map(Depends.split(/,\s*/).map((d) => d.match(/^(\S+)(?: \((.*)\))?$/).slice(1)));
  for (const library of ['libc6', 'libstdc++6', 'libicu72', 'libbrotli1', 'libqt6core6', 'libqt6gui6',
    'libqt6widgets6', 'libqt6network6', 'libqt6webchannel6', 'libqt6webenginecore6',
    'libqt6webenginecore6-bin', 'libqt6webenginewidgets6']) {
    assert.match(depends.get(library) ?? '', /^>= /, `${library} in ${Depends}`);
  }

  const listing = (await run('dpkg-deb', ['-c', deb])).stdout.trim().split('\n').map((line) => {
    const [mode, owner, , , , path] = line.split(/\s+/);
    return { mode, owner, path: path.replace(/^\.\//, '/') };
  });
  const files = listing.filter((f) => !f.mode.startsWith('d'));
  assert.deepEqual(files.map((f) => f.path).sort(), INSTALLED.map((path) => `/usr/${path}`));
  for (const { mode, owner, path } of files) {
    assert.equal(owner, 'root/root', path);
    assert.equal(mode, path.startsWith('/usr/bin/') ? '-rwxr-xr-x' : '-rw-r--r--', path);
  }
  assert.ok(listing.every((f) => f.path.startsWith('/usr/') || f.path === '/'), 'all under /usr');
});

// Runs a program in a mount namespace of its own where the source and build trees are empty,
// so that it can use nothing from them. Null where the kernel gives no such namespace.
async function hiddenTreesWrapper() {
  const wrapper = ['unshare', '--mount', '--', '/bin/sh', '-c',
    'mount -t tmpfs hidden "$1" && mount -t tmpfs hidden "$2" && shift 2 && exec "$@"', 'sh', BINARY_DIR, SOURCE_DIR];
  try {
    const { stdout } = await run(wrapper[0], [...wrapper.slice(1), 'ls', '-A', SOURCE_DIR]);
    return stdout === '' ? wrapper : null;
  } catch {
    return null;
  }
}

// The installed programs, found as the entry's Exec finds them: on PATH.
async function installedEnv(t) {
  const wrapper = await hiddenTreesWrapper();
  if (!wrapper) t.diagnostic('no mount namespace here: the source and build trees stay in sight');
  return { wrapper: wrapper ?? [], PATH: `${join(stage, PREFIX, 'bin')}:${process.env.PATH}` };
}

test('the installed kelmo-relay, started by name from PATH, serves alone', { skip }, async (t) => {
  const { wrapper, PATH } = await installedEnv(t);
  const port = await freePort();
  const cwd = mkdtempSync(join(tmpdir(), 'kelmo-elsewhere-'));
  const [file, ...args] = [...wrapper, 'kelmo-relay'];
  const relay = spawn(file, args, { cwd, env: { PATH, KELMO_PORT: String(port), KELMO_DATA_DIR: cwd }, stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => relay.on('exit', resolve));
  try {
    await waitFor(() => serves(port), { what: 'the installed relay serving', timeout: 30000 });
  } finally {
    relay.kill('SIGKILL');
    await exited;
    rmSync(cwd, { recursive: true, force: true });
  }
});

test('the installed kelmo, started as its entry says from the install tree and from another folder, shows its window of the class the entry names and serves /status', { skip }, async (t) => {
  const { wrapper, PATH } = await installedEnv(t);
  const entry = join(stage, PREFIX, ENTRY);
  const desktop = await startDesktop();
  try {
    for (const cwd of [join(stage, PREFIX), desktop.folders.tmp]) {
      const port = await freePort();
      const kelmo = await desktop.startKelmo({ port, program: entryValue(entry, 'Exec'), cwd, wrapper, extraEnv: { PATH } });
      let ended;
      kelmo.exited.then((result) => { ended = result; });
      await waitFor(async () => {
        if (ended) throw new Error(`kelmo ended (${JSON.stringify(ended)}): ${kelmo.stderr()}`);
        return serves(port);
      }, { what: `the installed kelmo serving, started in ${cwd}`, timeout: 30000 });
      const window = await visibleWindow(desktop);
      const wmClass = await desktop.sh('xprop', ['-id', window, 'WM_CLASS']);
      // WM_CLASS(STRING) = "<instance>", "<class>": the panel matches the class to the entry.
      assert.equal(wmClass.trim().match(/"([^"]*)"$/)?.[1], entryValue(entry, 'StartupWMClass'), wmClass);
      kelmo.child.kill('SIGKILL');
      await kelmo.exited;
      await waitFor(async () => (await kelmoWindows(desktop)).length === 0, { what: 'the window gone' });
    }
  } finally {
    await desktop.close();
  }
});
