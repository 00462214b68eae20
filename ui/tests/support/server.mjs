// A small static server for the browser tests: serves the built interface from
// dist/ on 127.0.0.1 (random port) the way the window shell serves it, with the
// same lookup rules and the same content security policy on every HTML answer.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, sep } from 'node:path';

export const CONTENT_SECURITY_POLICY =
  "default-src 'self'; img-src 'self' asset: http://asset.localhost data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'";

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
};

async function tryRead(root, path) {
  const full = normalize(join(root, path));
  if (full !== root && !full.startsWith(root + sep)) return null; // no escape from dist/
  try {
    return { body: await readFile(full), path: full };
  } catch {
    return null;
  }
}

// The shell's lookup: the path as given, then with ".html", then with
// "/index.html", then the entry page, so any unknown path answers index.html.
async function lookup(root, requestPath) {
  let path = requestPath.replace(/\/+$/, '');
  if (path === '') path = '/index.html';
  for (const candidate of [path, `${path}.html`, `${path}/index.html`, '/index.html']) {
    const hit = await tryRead(root, candidate);
    if (hit) return hit;
  }
  return null;
}

/** Starts the server; answers { url, close }. */
export async function startServer(distDir) {
  const root = normalize(distDir).replace(/[\/]+$/, '');
  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url ?? '/', 'http://127.0.0.1');
      const hit = await lookup(root, decodeURIComponent(url.pathname));
      if (!hit) {
        res.writeHead(404).end();
        return;
      }
      const type = MIME[extname(hit.path)] ?? 'application/octet-stream';
      const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
      if (type.startsWith('text/html')) headers['Content-Security-Policy'] = CONTENT_SECURITY_POLICY;
      res.writeHead(200, headers).end(hit.body);
    } catch {
      res.writeHead(500).end();
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    policy: CONTENT_SECURITY_POLICY,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
