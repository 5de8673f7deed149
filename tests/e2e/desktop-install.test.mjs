// Kelmo installed as a desktop program: `cmake --install` into a staging folder (DESTDIR),
// checked file by file; the Debian package that CPack makes, read back with dpkg-deb; and the
// installed programs started by name from PATH with the source and build trees out of sight.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { promisify } from 'node:util';
import {
  BINARY_DIR, SOURCE_DIR, freePort, kelmoWindows, relayServes, serves, skipWithoutDesktop,
  startDesktop, visibleWindow, waitFor,
} from './lib/desktop.mjs';

const run = promisify(execFile);
const skip = skipWithoutDesktop;

const PREFIX = '/usr/local';
const ENTRY = 'share/applications/com.quendral.kelmo.desktop';
const ICON_SIZES = [32, 128, 256];
const icon = (size) => `share/icons/hicolor/${size}x${size}/apps/com.quendral.kelmo.png`;
const INSTALLED = ['bin/kelmo', 'bin/kelmo-relay', ENTRY, ...ICON_SIZES.map(icon)].sort();
const SYNOPSIS = 'Reparte los drops entre los perfiles de Chrome con Quendral';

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
  // The entry's comment is the package's synopsis, from the project's description.
  const template = readFileSync(join(SOURCE_DIR, 'src/main/com.quendral.kelmo.desktop.in'), 'utf8');
  assert.equal(readFileSync(entry, 'utf8'), template.replace('@PROJECT_DESCRIPTION@', SYNOPSIS));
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
    // The synopsis, then a long description of a few lines, each indented by one space.
    Description: [
      SYNOPSIS,
      ' Kelmo es para quien compite por existencias limitadas con varios perfiles de',
      ' Chrome. Cuando un producto vuelve a estar disponible (un drop), lo vea la',
      ' extensión de un perfil, lo envíe una herramienta de seguimiento por HTTP o se',
      ' pegue su enlace en la ventana, Kelmo lo reparte en milisegundos a todos los',
      ' demás perfiles conectados, y cada uno lo abre.',
      ' .',
      ' Es un programa de bandeja con su ventana y un relé en 127.0.0.1, al que la',
      ' extensión de cada perfil se conecta por WebSocket.',
    ].join('\n'),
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

  // lintian finds nothing to say of the description or the hardening. What it still reports
  // (the maintainer field without an address, no copyright file) the product gives no answer to.
  const lintian = await run('lintian', ['--no-cfg', '--fail-on', 'none', deb]);
  const tags = lintian.stdout.split('\n').filter(Boolean);
  assert.deepEqual(tags.filter((line) => /: (extended-)?description-|: hardening-/.test(line)), [], tags.join('\n'));
});

// The flags of Debian's hardening, as each installed program shows them: the stack protector
// and fortified libc calls among its dynamic symbols, a position-independent executable, and
// relocations read-only after they are all bound at start (RELRO with BIND_NOW).
test('both installed programs are built with the stack protector, fortified calls, PIE and full RELRO', { skip }, async () => {
  for (const program of ['bin/kelmo', 'bin/kelmo-relay']) {
    const path = join(stage, PREFIX, program);
    const readelf = async (...args) => (await run('readelf', ['-W', ...args, path], { maxBuffer: 64 << 20 })).stdout;
    const symbols = await readelf('--dyn-syms');
    assert.match(symbols, /\b__stack_chk_fail\b/, `${program}: stack protector`);
    assert.match(symbols, /\b__(?!stack_)\w+_chk\b/, `${program}: fortified calls`);
    assert.match(await readelf('--file-header'), /Type:\s+DYN/, `${program}: PIE`);
    const dynamic = await readelf('--dynamic');
    assert.match(dynamic, /\(FLAGS_1\)\s+Flags:.*\bNOW\b.*\bPIE\b/, `${program}: BIND_NOW and PIE flags`);
    assert.match(await readelf('--program-headers'), /\bGNU_RELRO\b/, `${program}: RELRO`);
  }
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
  try {
    await relayServes(file, args, { port, cwd, env: { PATH, KELMO_PORT: String(port), KELMO_DATA_DIR: cwd }, what: 'the installed relay serving' });
  } finally {
    rmSync(cwd, { recursive: true, force: true });
  }
});

// Root is refused by the web engine's sandbox; the program turns it off by itself, as the run
// command needs: no variable of the engine is set here.
test('the installed kelmo, started as root with no web-engine variable, says it runs without the sandbox, serves with its window and ends 0 on SIGTERM', { skip: skip || (process.getuid() !== 0 && 'needs root') }, async (t) => {
  const { wrapper, PATH } = await installedEnv(t);
  const desktop = await startDesktop();
  try {
    const port = await freePort();
    const kelmo = await desktop.startKelmo({
      port, program: 'kelmo', wrapper, extraEnv: {
        PATH, QTWEBENGINE_DISABLE_SANDBOX: undefined, QTWEBENGINE_CHROMIUM_FLAGS: undefined, QTWEBENGINE_REMOTE_DEBUGGING: undefined,
      },
    });
    let ended;
    kelmo.exited.then((result) => { ended = result; });
    await waitFor(async () => {
      if (ended) throw new Error(`kelmo ended (${JSON.stringify(ended)}): ${kelmo.stderr()}`);
      return serves(port);
    }, { what: 'the installed kelmo serving as root', timeout: 30000 });
    await visibleWindow(desktop);
    kelmo.child.kill('SIGTERM');
    assert.deepEqual(await kelmo.exited, { code: 0, signal: null }, kelmo.stderr());
    assert.deepEqual(kelmo.stderr().split('\n').filter((line) => line.startsWith('Kelmo se ejecuta como root')),
      ['Kelmo se ejecuta como root: el motor web va sin su sandbox (QTWEBENGINE_DISABLE_SANDBOX=1)']);
  } finally {
    await desktop.close();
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
