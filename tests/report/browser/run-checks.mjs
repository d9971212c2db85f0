// Runs page checks in Debian's chromium (headless, no sandbox) through playwright-core.
//
//   node run-checks.mjs --checks FILE.mjs [--pages DIR] [--server URL] [--only NAME]...
//
// --pages serves DIR on 127.0.0.1; --server names a server under test instead (or as well).
// The checks module's default export is a list of {name, page, run(ctx)}: `page` is the path
// opened before `run` (relative to the served folder or the server), ctx = {page, url, open,
// expectDialog, expectChineseFont, assert}. A check fails on an exception, a page error, a console
// error, a dialog it did not expect, or a request to anything but the served pages and the server
// under test.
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

// The elements below `selector` whose own text holds Chinese characters (at most `limit`), each
// with the families its font-family names. Each gets a probe child holding just those characters
// (a symbol beside them may rightly come from another font), for the DevTools protocol to find.
function markChineseText({ selector, limit }) {
  const han = /[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]/;
  const generic = new Set(["serif", "sans-serif", "monospace", "cursive", "fantasy", "system-ui", "math",
                           "emoji", "fangsong", "ui-serif", "ui-sans-serif", "ui-monospace", "ui-rounded"]);
  const families = (stack) => {
    const names = [];
    for (const part of stack.match(/"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|[^,]+/g) || []) {
      const name = part.trim().replace(/^["']|["']$/g, "").trim();
      if (name && !generic.has(name.toLowerCase())) names.push(name);
    }
    return names;
  };
  const found = [];
  for (const root of document.querySelectorAll(selector)) {
    for (const el of [root, ...root.querySelectorAll("*")]) {
      if (found.length >= limit) break;
      if (el.hasAttribute("data-font-probe") || el.getClientRects().length === 0) continue;
      if (["OPTION", "TEXTAREA", "TITLE", "SCRIPT", "STYLE"].includes(el.tagName)) continue;
      const own = Array.from(el.childNodes).filter((n) => n.nodeType === Node.TEXT_NODE)
        .map((n) => n.data).join("");
      const chars = Array.from(own).filter((c) => han.test(c)).join("").slice(0, 40);
      if (!chars) continue;
      const probe = document.createElement("span");
      probe.setAttribute("data-font-probe", String(found.length));
      probe.textContent = chars;
      el.appendChild(probe);
      found.push({ text: chars, families: families(getComputedStyle(el).fontFamily) });
    }
  }
  return found;
}

// Problems with the fonts that draw the page's Chinese text: none found, or a font that the
// element's font-family does not name (the browser's fallback, or the boxes of a missing font).
// document.fonts.check is no help here: Chromium answers true for any family it cannot find.
async function chineseFontProblems(page, selector, limit) {
  const marked = await page.evaluate(markChineseText, { selector, limit });
  if (marked.length === 0) return [`no Chinese text under ${selector}`];
  const problems = [];
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
    for (let i = 0; i < marked.length; i++) {
      const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: `[data-font-probe="${i}"]` });
      const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
      const named = new Set(marked[i].families.map((f) => f.toLowerCase()));
      const strays = fonts.map((f) => f.familyName).filter((f) => !named.has(f.toLowerCase()));
      if (strays.length > 0) {
        problems.push(`Chinese text "${marked[i].text}" drawn with ${strays.join(", ")}, which its fonts ` +
                      `(${marked[i].families.join(", ") || "generic only"}) do not name`);
      }
    }
  } finally {
    await cdp.detach().catch(() => {});
    await page.evaluate(() => document.querySelectorAll("[data-font-probe]").forEach((el) => el.remove()));
  }
  return problems;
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
    // Fails unless the Chinese text under `selector` (the first `limit` elements holding some) is
    // drawn in a font that the element's own font-family names.
    async expectChineseFont(selector = "body", limit = 60) {
      const problems = await chineseFontProblems(page, selector, limit);
      if (problems.length > 0) throw new Error(problems.slice(0, 4).join("; "));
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
