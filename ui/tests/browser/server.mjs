// A stand-in for the window shell's asset serving: files of the built page by
// exact path, every unknown path answered with the page, and the page's
// content security policy on every HTML answer.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { readFileSync } from "node:fs";
import { extname, join, normalize, sep } from "node:path";

const contract = JSON.parse(readFileSync(new URL("../../src/shell/contract.json", import.meta.url), "utf8"));
export const IPC_ORIGIN = contract.ipcOrigin;
export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data:; font-src 'self' data:; connect-src 'self' ipc: " +
  IPC_ORIGIN;

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".json": "application/json",
};

async function tryRead(root, path) {
  const full = normalize(join(root, path));
  if (full !== root && !full.startsWith(root + sep)) return null;
  try {
    return await readFile(full);
  } catch {
    return null;
  }
}

/** Serves `root` on 127.0.0.1 at a free port; resolves to { url, close }. */
export function startServer(root) {
  const server = createServer(async (req, res) => {
    let path;
    try {
      path = decodeURIComponent(new URL(req.url ?? "/", "http://localhost").pathname);
    } catch {
      path = "/";
    }
    if (path === "" || path === "/") path = "/index.html";
    let body = null;
    for (const candidate of [path, `${path}.html`, `${path}/index.html`, "/index.html"]) {
      body = await tryRead(root, candidate);
      if (body) {
        path = candidate;
        break;
      }
    }
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    const type = TYPES[extname(path)] ?? "application/octet-stream";
    const headers = { "Content-Type": type, "Cache-Control": "no-store" };
    if (type.startsWith("text/html")) headers["Content-Security-Policy"] = CSP;
    res.writeHead(200, headers).end(body);
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}`,
        close: () => new Promise((done) => server.close(() => done())),
      });
    });
  });
}
