// Serves the pages the way the desktop shell does: the same path look-up, and every
// HTML page with the program's content security policy, its script-src extended by
// the hashes of the script files.
import { createHash } from "node:crypto";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const PAGES_DIR = fileURLToPath(new URL("../../pages/", import.meta.url));

export const CSP = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self' data:",
  "font-src 'self'",
  "connect-src ipc: http://ipc.localhost",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join("; ");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
};

function listFiles(dir, prefix = "") {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? listFiles(full, `${prefix}/${name}`) : [`${prefix}/${name}`];
  });
}

export function assetTable() {
  return new Map(listFiles(PAGES_DIR).map((path) => [path, readFileSync(join(PAGES_DIR, path))]));
}

export function scriptHashes(table) {
  return [...table].filter(([path]) => path.endsWith(".js"))
    .map(([, bytes]) => `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`);
}

export function policyWithHashes(table) {
  return CSP.replace("script-src 'self'", `script-src 'self' ${scriptHashes(table).join(" ")}`);
}

function lookUp(table, rawPath) {
  let path = decodeURIComponent(rawPath);
  if (path.endsWith("/")) path = path.slice(0, -1);
  if (path === "") path = "/index.html";
  for (const candidate of [path, `${path}.html`, `${path}/index.html`]) {
    if (table.has(candidate)) return candidate;
  }
  return "/index.html";
}

export function startServer() {
  const table = assetTable();
  const policy = policyWithHashes(table);
  const server = createServer((req, res) => {
    const path = lookUp(table, new URL(req.url, "http://localhost").pathname);
    const headers = { "Content-Type": TYPES[extname(path)] ?? "application/octet-stream", "Cache-Control": "no-store" };
    if (path.endsWith(".html")) headers["Content-Security-Policy"] = policy;
    res.writeHead(200, headers);
    res.end(table.get(path));
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      resolve({ url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}
