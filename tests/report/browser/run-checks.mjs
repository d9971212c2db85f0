// Runs page checks in Debian's chromium (headless, no sandbox) through playwright-core.
//
//   node run-checks.mjs --checks FILE.mjs [--pages DIR] [--server URL] [--only NAME]...
//
// --pages serves DIR on 127.0.0.1; --server names a server under test instead (or as well).
// The checks module's default export is a list of {name, page, run(ctx)}: `page` is the path
// opened before `run` (relative to the served folder or the server), ctx = {page, url, open,
// expectDialog, assert}. A check fails on an exception, a page error, a console error, a dialog
// it did not expect, or a request to anything but the served pages and the server under test.
// Prints "ok NAME" / "not ok NAME: reasons" per check and, last, one line "RESULT <json>".
// Exit status 0 when every check passed, 1 when one failed, 2 when the run itself failed.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { pathToFileURL } from "node:url";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

function parseArgs(argv) {
  const args = { pages: null, server: null, checks: null, only: [] };
  for (let i = 0; i < argv.length; i++) {
    const value = argv[i + 1];
    switch (argv[i]) {
      case "--pages": args.pages = value; i++; break;
      case "--server": args.server = value; i++; break;
      case "--checks": args.checks = value; i++; break;
      case "--only": args.only.push(value); i++; break;
      default: throw new Error(`unknown argument: ${argv[i]}`);
    }
  }
  if (!args.checks) throw new Error("--checks is required");
  if (!args.pages && !args.server) throw new Error("--pages or --server is required");
  return args;
}

// Serves the files below `root`, nothing outside it.
function serve(root) {
  const base = fs.realpathSync(root);
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, "http://x").pathname);
    let file = path.resolve(base, "." + urlPath);
    if (file !== base && !file.startsWith(base + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      if (fs.statSync(file).isDirectory()) file = path.join(file, "index.html");
      const body = fs.readFileSync(file);
      res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] || "application/octet-stream" });
      res.end(body);
    } catch {
      // The browser asks for an icon on its own; no page of ours is missing one.
      res.writeHead(urlPath === "/favicon.ico" ? 204 : 404).end();
    }
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

async function runCheck(browser, check, baseUrl, allowedOrigins) {
  const problems = [];
  const context = await browser.newContext();
  const expected = [];
  await context.route("**/*", (route) => {
    const url = route.request().url();
    let origin = null;
    try { origin = new URL(url).origin; } catch { /* not a URL */ }
    if (url.startsWith("data:") || url.startsWith("about:") || allowedOrigins.has(origin)) {
      return route.continue();
    }
    problems.push(`request left the pages: ${url}`);
    return route.abort();
  });
  context.setDefaultTimeout(15000);
  const page = await context.newPage();
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console error: ${message.text()}`);
  });
  page.on("dialog", async (dialog) => {
    const waiting = expected.shift();
    if (waiting) waiting.seen.push(dialog.message());
    else problems.push(`unexpected ${dialog.type()}: ${dialog.message()}`);
    await dialog.dismiss().catch(() => {});
  });
  const url = (relative) => new URL(relative, baseUrl).href;
  const ctx = {
    page,
    url,
    assert,
    // Opens a page and waits for its load event; `init(arg)` runs in the page before its scripts.
    async open(relative, init, arg) {
      if (init) await page.addInitScript(init, arg);
      await page.goto(url(relative), { waitUntil: "load" });
    },
    // Runs `action` and returns the messages of the dialogs it raised (`count` expected).
    async expectDialog(action, count = 1) {
      const waiting = { seen: [] };
      for (let i = 0; i < count; i++) expected.push(waiting);
      await action();
      for (let i = 0; i < 50 && waiting.seen.length < count; i++) await page.waitForTimeout(20);
      expected.splice(0, expected.length);
      return waiting.seen;
    },
  };
  try {
    if (check.page) await ctx.open(check.page, check.init, check.initArg);
    await check.run(ctx);
  } catch (error) {
    const text = error && error.message ? error.message : String(error);
    // eslint-disable-next-line no-control-regex
    problems.push(text.replace(/\u001b\[[0-9;]*m/g, "").split("\n").slice(0, 14).join(" | "));
  }
  await context.close();
  return problems;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const executablePath = process.env.TARNIXER_CHROMIUM || "/usr/bin/chromium";
  if (!fs.existsSync(executablePath)) {
    throw new Error(`no browser at ${executablePath}: install Debian's chromium (scripts/install-deps)`);
  }
  const { chromium } = await import("playwright-core");
  const module = await import(pathToFileURL(path.resolve(args.checks)).href);
  let checks = module.default;
  if (args.only.length > 0) checks = checks.filter((check) => args.only.includes(check.name));
  if (checks.length === 0) throw new Error("no check to run");

  let server = null;
  let baseUrl = args.server;
  const allowedOrigins = new Set();
  if (args.pages) {
    server = await serve(args.pages);
    const pagesUrl = `http://127.0.0.1:${server.address().port}/`;
    allowedOrigins.add(new URL(pagesUrl).origin);
    if (!baseUrl) baseUrl = pagesUrl;
  }
  if (args.server) allowedOrigins.add(new URL(args.server).origin);

  const browser = await chromium.launch({ executablePath, headless: true, args: ["--no-sandbox"] });
  const results = [];
  try {
    for (const check of checks) {
      const problems = await runCheck(browser, check, baseUrl, allowedOrigins);
      results.push({ name: check.name, ok: problems.length === 0, problems });
      console.log(problems.length === 0 ? `ok ${check.name}` : `not ok ${check.name}: ${problems.join("; ")}`);
    }
  } finally {
    await browser.close();
    if (server) server.close();
  }
  console.log("RESULT " + JSON.stringify({ checks: results }));
  return results.every((r) => r.ok) ? 0 : 1;
}

main().then(
  (status) => process.exit(status),
  (error) => {
    console.log(`harness error: ${error && error.message ? error.message : error}`);
    process.exit(2);
  },
);
