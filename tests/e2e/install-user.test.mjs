// The README's install for one user: with the packages installed by root, an ordinary user
// builds in a folder of their own from their own copy of the source tree, installs under
// ~/.local, runs what was installed, and removes it again with the build folder's manifest.
// Only what is installed is built.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chownSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import {
  SOURCE_DIR, asAccount, freePort, relayServes, skipWithoutDesktop, unusedAccount,
} from './lib/desktop.mjs';

const run = promisify(execFile);
const skip = skipWithoutDesktop || (process.getuid() !== 0 && 'only root can act as another user here');

const INSTALLED = ['bin/kelmo', 'bin/kelmo-relay', 'share/applications/com.quendral.kelmo.desktop',
  ...[32, 128, 256].map((size) => `share/icons/hicolor/${size}x${size}/apps/com.quendral.kelmo.png`)];

test('an ordinary user builds in a folder of their own, installs under ~/.local, runs the relay from there and removes every file with the manifest', { skip }, async (t) => {
  const user = await unusedAccount();
  const home = mkdtempSync(join(tmpdir(), 'kelmo-user-'));
  t.after(() => rmSync(home, { recursive: true, force: true }));
  chownSync(home, user.uid, user.gid);
  const env = { PATH: process.env.PATH, HOME: home, LANG: 'C.UTF-8' };
  // The user's own copy of the source tree, as a clone of theirs would be: wherever root's
  // tree sits, the user may not be able to reach it.
  const source = join(home, 'kelmo');
  await run('sh', ['-c', 'mkdir "$2" && tar -C "$1" --exclude=./.git --exclude="./build*" '
    + '--exclude=./node_modules --exclude=./tests/artifacts -cf - . | tar -C "$2" -xf - '
    + '&& chown -R "$3" "$2"', 'sh', SOURCE_DIR, source, `${user.uid}:${user.gid}`]);
  const asUser = (file, args) => run('setpriv', [...asAccount(user), file, ...args],
    { cwd: source, env, maxBuffer: 64 << 20 });

  // The README's three lines, with ~ as the shell expands it.
  const build = join(home, 'kelmo-build');
  const local = join(home, '.local');
  await asUser('cmake', ['-S', '.', '-B', build, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=RelWithDebInfo']);
  await asUser('cmake', ['--build', build, '--target', 'kelmo', 'kelmo-relay']);
  await asUser('cmake', ['--install', build, '--prefix', local]);

  const expected = INSTALLED.map((path) => join(local, path)).sort();
  const manifest = join(build, 'install_manifest.txt');
  assert.deepEqual(readFileSync(manifest, 'utf8').split('\n').filter(Boolean).sort(), expected);
  for (const path of expected) assert.equal(statSync(path).uid, user.uid, path);

  const port = await freePort();
  await relayServes('setpriv', [...asAccount(user), join(local, 'bin/kelmo-relay')], {
    port, cwd: home, env: { ...env, KELMO_PORT: String(port), KELMO_DATA_DIR: join(home, 'data') },
    what: "the user's relay serving",
  });

  await asUser('sh', ['-c', 'xargs rm < "$1"', 'sh', manifest]);
  const left = readdirSync(local, { recursive: true })
    .filter((name) => !statSync(join(local, name)).isDirectory());
  assert.deepEqual(left, []);
});
