// A small static server for the page on 127.0.0.1 (random port). It serves the
// frontend folder at "/" and, when given, a stand-in for the desktop app's
// runtime module at "/tarvenhold/runtime.js" (its text, or {status, body});
// without one that path is 404, as in an ordinary browser.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = fileURLToPath(new URL('..', import.meta.url));

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

export async function serve({ runtime } = {}) {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    if (path === '/tarvenhold/runtime.js' && runtime !== undefined) {
      const { status = 200, body = '' } = typeof runtime === 'string' ? { body: runtime } : runtime;
      res.writeHead(status, { 'Content-Type': types['.js'], 'Cache-Control': 'no-store' });
      res.end(req.method === 'HEAD' ? undefined : body);
      return;
    }
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    const inside = file.startsWith(root) && !file.slice(root.length).split(sep).includes('node_modules');
    try {
      if (!inside || !types[extname(file)]) throw new Error('not served');
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': types[extname(file)], 'Cache-Control': 'no-store' });
      res.end(body);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
