// cmake --install into a temporary prefix: the tree the Debian package is
// built from. The programs' owner, group and set-user-ID bit, and the
// cfg_file.cfg put in place from the sample, are the package's (the
// deployment test checks them on the installed package).
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { staffProgram } = require('./harness.js');

const repo = path.resolve(__dirname, '../..');
const buildDir = path.resolve(path.dirname(staffProgram), '..');

function cacheValue(name) {
  const cache = fs.readFileSync(path.join(buildDir, 'CMakeCache.txt'), 'utf8');
  const match = cache.match(new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm'));
  return match ? match[1] : null;
}

function install(prefix) {
  const result = spawnSync('cmake', ['--install', buildDir, '--prefix', prefix],
    { encoding: 'utf8', timeout: 120000, killSignal: 'SIGKILL' });
  assert.strictEqual(result.status, 0, `${result.error ?? ''}${result.stderr}`);
  return result.stdout;
}

// Every file below DIR, by its path relative to DIR.
function tree(dir) {
  return fs.readdirSync(dir, { recursive: true })
    .filter((name) => !fs.statSync(path.join(dir, name)).isDirectory()).sort();
}

test('install lays out the programs, the pages and the sample configuration', (t) => {
  const dirSetting = cacheValue('QUORVEL_CGI_DIR');
  const sampleSetting = cacheValue('QUORVEL_SAMPLE_DIR');
  // An absolute directory would install outside the temporary prefix.
  for (const setting of [dirSetting, sampleSetting]) {
    if (path.isAbsolute(setting)) return t.skip(`an absolute install directory: ${setting}`);
  }
  const prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-install-'));
  try {
    install(prefix);
    const dir = path.join(prefix, dirSetting);
    const samples = path.join(prefix, sampleSetting);
    // No cfg_file.cfg beside the programs: an upgrade must never replace
    // the site's one.
    assert.deepStrictEqual(tree(prefix), [path.join(dirSetting, 'index.html'), path.join(dirSetting, 'logo.gif'),
      path.join(dirSetting, 'quorvel.cgi'), path.join(dirSetting, 'quorvel2.cgi'),
      path.join(sampleSetting, 'cfg_file.cfg')].sort());
    // Runnable by the owner and the group only, until the package gives
    // them root, the web server's group and the set-user-ID bit.
    for (const program of ['quorvel.cgi', 'quorvel2.cgi']) {
      assert.strictEqual(fs.statSync(path.join(dir, program)).mode & 0o7777, 0o750, program);
    }
    const text = fs.readFileSync(path.join(samples, 'cfg_file.cfg'), 'utf8');
    assert.strictEqual(fs.statSync(path.join(samples, 'cfg_file.cfg')).mode & 0o7777, 0o644);
    for (const command of ['useradd', 'usermod', 'userdel', 'groupadd', 'groupdel']) {
      assert.match(text, new RegExp(`^${command.toUpperCase()}=/usr/sbin/${command}$`, 'm'));
    }
    // Unused shell keys are left out: an empty one would be offered as a choice.
    assert.doesNotMatch(text, /^SHELL\d=$/m);
    assert.deepStrictEqual(fs.readFileSync(path.join(dir, 'logo.gif')),
                           fs.readFileSync(path.join(repo, 'www/logo.gif')));
    const indexPath = path.join(dir, 'index.html');
    const eucjp = spawnSync('iconv', ['-f', 'UTF-8', '-t', 'EUC-JP', path.join(repo, 'www/index.html')],
      { timeout: 60000 });
    assert.deepStrictEqual(fs.readFileSync(indexPath), eucjp.stdout);
    assert.strictEqual(fs.statSync(indexPath).mode & 0o7777, 0o644);
  } finally {
    fs.rmSync(prefix, { recursive: true, force: true });
  }
});
