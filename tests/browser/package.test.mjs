// The package as a page author gets it: the tarball `npm pack` made of clients/js, installed with
// npm into a scratch project (scripts/browser-test sets ORVANE_RELAY_TARBALL and
// ORVANE_RELAY_PACKAGE). Its entry points resolve through `exports`, its declarations type-check a
// page author's usage file, and its version is the helper's.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, realpath, rm, symlink, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { installedPackageDir } from './support/page-server.mjs';

const run = promisify(execFile);
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const SOURCE = path.join(ROOT, 'clients/js');
const PACKAGE_DIR = installedPackageDir();
const TARBALL = process.env.ORVANE_RELAY_TARBALL;

test('the tarball holds the module, its declarations, the README and package.json, and nothing else', async () => {
  assert.ok(TARBALL, 'ORVANE_RELAY_TARBALL is not set: run the suite with scripts/browser-test');
  const { stdout } = await run('tar', ['-tzf', TARBALL], { timeout: 30_000 });
  assert.deepEqual(stdout.trim().split('\n').sort(), [
    'package/README.md',
    'package/orvane-relay.d.ts',
    'package/orvane-relay.js',
    'package/package.json',
  ]);
});

test('the installed package.json: ESM, no runtime dependencies, the helper\'s version', async () => {
  const pkg = JSON.parse(await readFile(path.join(PACKAGE_DIR, 'package.json'), 'utf8'));
  const cmake = await readFile(path.join(ROOT, 'CMakeLists.txt'), 'utf8');
  const version = cmake.match(/^project\(\s*orvane_helper\s+VERSION\s+([0-9.]+)/m)?.[1];
  assert.ok(version, 'no project(orvane_helper VERSION ...) in CMakeLists.txt');
  assert.equal(pkg.name, 'orvane-relay');
  assert.equal(pkg.version, version);
  assert.equal(pkg.type, 'module');
  assert.deepEqual(pkg.dependencies ?? {}, {});
  assert.deepEqual(pkg.peerDependencies ?? {}, {});
});

test('importing the package by name from the project that installed it gives every export', { timeout: 30_000 }, async () => {
  const project = path.resolve(PACKAGE_DIR, '../..');
  const script = "const m = await import('orvane-relay'); console.log(JSON.stringify(Object.keys(m).sort()));";
  const { stdout } = await run(process.execPath, ['--input-type=module', '-e', script], { cwd: project, timeout: 30_000 });
  assert.deepEqual(JSON.parse(stdout), ['DEFAULT_HELPER', 'DEFAULT_TIMEOUT_MS', 'RelayError', 'connectRelay', 'openRelay', 'requestRelay']);
});

test('the installed declarations type-check the usage file (tsc --noEmit)', { timeout: 180_000 }, async () => {
  // A project with only the installed package, ws and the type packages: the usage file finds
  // the declarations through the package's own `exports` and `types`.
  const dir = await mkdtemp(path.join(os.tmpdir(), 'orvane-relay-types-'));
  try {
    await writeFile(path.join(dir, 'package.json'), JSON.stringify({ private: true, type: 'module' }));
    const tsconfig = JSON.parse(await readFile(path.join(SOURCE, 'tsconfig.json'), 'utf8'));
    tsconfig.files = ['usage.ts'];
    await writeFile(path.join(dir, 'tsconfig.json'), JSON.stringify(tsconfig));
    await writeFile(path.join(dir, 'usage.ts'), await readFile(path.join(SOURCE, 'test/usage.ts')));
    const modules = path.join(dir, 'node_modules');
    await run('mkdir', ['-p', path.join(modules, '@types')]);
    await symlink(PACKAGE_DIR, path.join(modules, 'orvane-relay'));
    await symlink(path.join(SOURCE, 'node_modules/ws'), path.join(modules, 'ws'));
    for (const types of ['node', 'ws']) await symlink(path.join(SOURCE, 'node_modules/@types', types), path.join(modules, '@types', types));
    const tsc = path.join(SOURCE, 'node_modules/typescript/bin/tsc');
    const result = await run(process.execPath, [tsc, '--noEmit', '-p', 'tsconfig.json', '--traceResolution'], { cwd: dir, timeout: 170_000 })
      .catch((error) => assert.fail(`tsc failed:\n${error.stdout.split('\n').filter((line) => /error TS/.test(line)).join('\n')}`));
    const resolved = result.stdout.match(/Module name 'orvane-relay' was successfully resolved to '([^']+)'/)?.[1];
    assert.ok(resolved, 'tsc did not report how it resolved orvane-relay');
    assert.equal(await realpath(resolved), await realpath(path.join(PACKAGE_DIR, 'orvane-relay.d.ts')));
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});
