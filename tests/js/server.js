// Starts the demo's web server (scripts/serve) on a fresh sandbox and a
// free loopback port, for the tests that go through lighttpd. The
// programs come from QUORVEL_STAFF_BIN and QUORVEL_USER_BIN when set.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const repo = path.resolve(__dirname, '../..');
const serveScript = path.join(repo, 'scripts/serve');

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function answers(port) {
  return new Promise((resolve) => {
    const request = http.get({ host: '127.0.0.1', port, path: '/quorvel2.cgi', timeout: 1000 },
      (response) => { response.resume(); resolve(true); });
    request.on('error', () => resolve(false));
    request.on('timeout', () => { request.destroy(); resolve(false); });
  });
}

// Lays out a sandbox in a new temp dir and starts the demo server on it.
// Returns { dir, port, base, pid, output(), exited(), stop() }; exited()
// is null while the server runs, then its { code, signal }.
async function startServer() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-serve-'));
  fs.chmodSync(dir, 0o755);  // sandbox accounts must reach their homes
  const port = await freePort();
  const child = spawn(serveScript, [dir, String(port)], {
    cwd: repo, stdio: ['ignore', 'pipe', 'pipe'], detached: true,
  });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  let exited = null;
  const exit = new Promise((resolve) => child.on('exit', (code, signal) => {
    exited = { code, signal };
    resolve();
  }));
  // Should the suite die before its after hook, the server goes too.
  const stopAtExit = () => {
    if (!exited) try { process.kill(child.pid, 'SIGTERM'); } catch { /* gone */ }
  };
  process.once('exit', stopAtExit);

  const deadline = Date.now() + 60000;
  while (!(await answers(port))) {
    if (exited) {
      fs.rmSync(dir, { recursive: true, force: true });
      throw new Error(`scripts/serve ended (${JSON.stringify(exited)}) before it answered:\n${output}`);
    }
    if (Date.now() > deadline) {
      process.kill(-child.pid, 'SIGTERM');
      await exit;
      fs.rmSync(dir, { recursive: true, force: true });
      throw new Error(`scripts/serve did not answer on port ${port}:\n${output}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }

  return {
    dir,
    port,
    base: `http://127.0.0.1:${port}/`,
    pid: child.pid,
    output: () => output,
    exited: () => exited,
    async stop() {
      if (!exited) {
        process.kill(child.pid, 'SIGTERM');
        const timer = setTimeout(() => {
          try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
        }, 10000);
        await exit;
        clearTimeout(timer);
      }
      process.removeListener('exit', stopAtExit);
      // A wrapper that did not exec its server leaves it in our group.
      try { process.kill(-child.pid, 'SIGTERM'); } catch { /* none left */ }
      // DIR holds a link to itself: rmSync does not follow links.
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

module.exports = { startServer, freePort };
