// A static file server on 127.0.0.1 for the page files, plus a stand-in host interface under /host/
// that counts how often it is loaded (the remote frame must not be reloaded by polling).
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '../../../src/ui');
const HOST_PAGE = path.resolve(here, '../fixtures/host.html');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

export async function startServer() {
  const hostLoads = [];
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let file;
    if (url.pathname.startsWith('/host/')) {
      hostLoads.push(url.pathname + url.search);
      file = HOST_PAGE;
    } else {
      file = path.resolve(UI_DIR, '.' + decodeURIComponent(url.pathname));
      if (!file.startsWith(UI_DIR + path.sep)) {
        res.writeHead(403).end();
        return;
      }
    }
    try {
      const body = await fs.readFile(file);
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    hostLoads,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
