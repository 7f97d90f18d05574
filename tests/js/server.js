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
// is null while the server runs, then its { code, signal }. lighttpd
// can't tell a port the system chose, so a port that another process
// took between the choice and the bind is given up for another one.
async function startServer() {
  for (let tries = 1; ; tries++) {
    try {
      return await startServerOnce();
    } catch (error) {
      if (!error.portTaken || tries >= 5) throw error;
    }
  }
}

async function startServerOnce() {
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
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const fail = (message) => {
    process.removeListener('exit', stopAtExit);
    fs.rmSync(dir, { recursive: true, force: true });
    const error = new Error(message);
    error.portTaken = /Address already in use/.test(output);
    return error;
  };

  const deadline = Date.now() + 60000;
  // An answer counts once our server still runs a moment later: one that
  // lost the port to another ends at once, while the other answers.
  while (!(await answers(port)) || (await pause(300), exited)) {
    if (exited) {
      throw fail(`scripts/serve ended (${JSON.stringify(exited)}) before it answered:\n${output}`);
    }
    if (Date.now() > deadline) {
      process.kill(-child.pid, 'SIGTERM');
      await exit;
      throw fail(`scripts/serve did not answer on port ${port}:\n${output}`);
    }
    await pause(100);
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
