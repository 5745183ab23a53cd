// One Chromium for every page check of the UI. A check is a module under
// checks/ exporting `name` and `run(ctx)`; it starts what it serves from
// (the built program, a fixture server) through ctx.spawn and opens pages
// through ctx.open, which fails the check on any console error, uncaught
// exception, dialog or request that leaves loopback. Screenshots go to
// <build>/web-screenshots/.
import { createRequire } from "node:module";
import { spawn } from "node:child_process";
import { mkdirSync, readdirSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const require = createRequire(path.join(process.env.NODE_PATH ?? ".", "noop.js"));
const { chromium } = require("playwright-core");

function option(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}
const build = option("--build");
const src = option("--src");
const only = process.argv.slice(2).filter((a, i, all) => !a.startsWith("--") && !all[i - 1]?.startsWith("--"));
const shots = path.join(build, "web-screenshots");
mkdirSync(shots, { recursive: true });

const loopback = new Set(["127.0.0.1", "localhost", "[::1]"]);
const children = [];

// Starts a server program that prints its base URL on its first line.
async function spawnServer(command, args = []) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "inherit"] });
  children.push(child);
  return await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) resolve(out.slice(0, nl).trim());
    });
    child.on("exit", (code) => reject(new Error(`${command} exited with ${code} before serving`)));
    // A program that cannot be started (not built, say) fails its check at
    // once, rather than leaving the run waiting for a line until it times out.
    child.on("error", reject);
  });
}

// Debian's Chromium, headless, in a new empty profile directory (the
// driver makes one per launch), kept off every network but loopback.
const chrome = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: [
    "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
  ],
});

let failed = 0;
const modules = readdirSync(path.join(src, "tests/web/browser/checks")).filter((f) => f.endsWith(".mjs")).sort();
for (const file of modules) {
  const check = await import(pathToFileURL(path.join(src, "tests/web/browser/checks", file)));
  if (only.length && !only.includes(check.name)) continue;
  const problems = [];
  const ctx = {
    build,
    src,
    spawn: spawnServer,
    fail: (msg) => problems.push(msg),
    expect(cond, msg) {
      if (!cond) problems.push(msg);
    },
    // A page at width px in the given colour scheme, watched for errors and
    // for requests off loopback (which are also refused). allowConsole
    // matches the console errors a check provokes on purpose.
    async open({ width, scheme = "light", height = 900, allowConsole = null }) {
      const context = await chrome.newContext({ viewport: { width, height }, colorScheme: scheme });
      const page = await context.newPage();
      const where = () => `${check.name} ${width}px ${scheme} ${page.url()}`;
      await context.route("**/*", (route) => {
        const host = new URL(route.request().url()).hostname;
        if (loopback.has(host) || loopback.has(`[${host}]`)) return route.continue();
        problems.push(`${where()}: request off loopback: ${route.request().url()}`);
        return route.abort();
      });
      page.on("console", (m) => {
        if (m.type() === "error" && !allowConsole?.test(m.text())) problems.push(`${where()}: console error: ${m.text()}`);
      });
      page.on("pageerror", (e) => problems.push(`${where()}: uncaught: ${e.message}`));
      page.on("dialog", (d) => {
        problems.push(`${where()}: dialog opened: ${d.message()}`);
        d.dismiss().catch(() => {});
      });
      return { page, context };
    },
    async shot(page, name) {
      await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
    },
  };
  const started = Date.now();
  try {
    await check.run(ctx);
  } catch (e) {
    problems.push(`${check.name}: ${e.stack ?? e}`);
  }
  const secs = ((Date.now() - started) / 1000).toFixed(1);
  if (problems.length) {
    failed++;
    console.log(`FAIL ${check.name} (${secs} s)`);
    for (const p of problems) console.log(`  ${p}`);
  } else {
    console.log(`ok   ${check.name} (${secs} s)`);
  }
}

await chrome.close();
for (const c of children) c.kill("SIGTERM");
console.log(`screenshots in ${shots}`);
process.exit(failed ? 1 : 0);
