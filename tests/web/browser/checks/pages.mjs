// The pages operators open first, on the built program after the real npm
// and pip clients installed through it with the lines its install page
// shows: every page at both widths in both themes, the search and sort
// drop-downs, and the analytics donut's hover.
import { execFile, execFileSync } from "node:child_process";
import { promisify } from "node:util";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

export const name = "pages";

const widths = [375, 1280];
const schemes = ["light", "dark"];
const hostile = "<img src=x onerror=alert(1)>";

// A loopback registry with one npm package and one PyPI project.
async function startUpstream(dir) {
  const pkg = path.join(dir, "npm-src");
  mkdirSync(path.join(pkg, "package"), { recursive: true });
  writeFileSync(path.join(pkg, "package", "package.json"), JSON.stringify({ name: "tw-hello", version: "1.0.0" }));
  execFileSync("tar", ["-czf", path.join(dir, "tw-hello-1.0.0.tgz"), "-C", pkg, "package"]);
  const tgz = readFileSync(path.join(dir, "tw-hello-1.0.0.tgz"));

  execFileSync("python3", ["-c", `
import base64, hashlib, sys, zipfile
files = {
  "tw_colors/__init__.py": b"NAME = 'tw-colors'\\n",
  "tw_colors-2.0.dist-info/METADATA": b"Metadata-Version: 2.1\\nName: tw-colors\\nVersion: 2.0\\nLicense: MIT\\n",
  "tw_colors-2.0.dist-info/WHEEL": b"Wheel-Version: 1.0\\nGenerator: check\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n",
}
record = []
with zipfile.ZipFile(sys.argv[1], "w") as z:
  for name, data in files.items():
    z.writestr(name, data)
    d = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    record.append(f"{name},sha256={d},{len(data)}")
  record.append("tw_colors-2.0.dist-info/RECORD,,")
  z.writestr("tw_colors-2.0.dist-info/RECORD", "\\n".join(record) + "\\n")
`, path.join(dir, "tw_colors-2.0-py3-none-any.whl")]);
  const whl = readFileSync(path.join(dir, "tw_colors-2.0-py3-none-any.whl"));
  const whlSha = createHash("sha256").update(whl).digest("hex");

  let base = "";
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    const send = (status, type, body) => {
      res.writeHead(status, { "Content-Type": type, "Content-Length": Buffer.byteLength(body) });
      res.end(req.method === "HEAD" ? undefined : body);
    };
    if (url.pathname === "/tw-hello") {
      const doc = {
        name: "tw-hello",
        "dist-tags": { latest: "1.0.0" },
        versions: {
          "1.0.0": {
            name: "tw-hello", version: "1.0.0", license: "MIT",
            dist: {
              tarball: `${base}/tw-hello/-/tw-hello-1.0.0.tgz`,
              shasum: createHash("sha1").update(tgz).digest("hex"),
              integrity: "sha512-" + createHash("sha512").update(tgz).digest("base64"),
            },
          },
        },
        time: { created: "2020-01-01T00:00:00.000Z", modified: "2020-01-01T00:00:00.000Z", "1.0.0": "2020-01-01T00:00:00.000Z" },
      };
      return send(200, "application/json", JSON.stringify(doc));
    }
    if (url.pathname === "/tw-hello/-/tw-hello-1.0.0.tgz") return send(200, "application/octet-stream", tgz);
    if (url.pathname === "/simple/tw-colors/") {
      return send(200, "text/html",
        `<!DOCTYPE html><html><body><a href="${base}/packages/aa/bb/tw_colors-2.0-py3-none-any.whl#sha256=${whlSha}">tw_colors-2.0-py3-none-any.whl</a></body></html>`);
    }
    if (url.pathname === "/packages/aa/bb/tw_colors-2.0-py3-none-any.whl") return send(200, "application/octet-stream", whl);
    send(404, "text/plain", "not found\n");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  return { base, server };
}

// The suite's prepared pip environment (made beside the pip test program),
// or one made the same way when that test has not run here yet.
function pipPython(build) {
  const dir = path.join(build, "tests", "pip-environment");
  const prepare = "rm -rf env && python3 -m venv env";
  const stamp = path.join(dir, ".prepared");
  if (!existsSync(stamp) || readFileSync(stamp, "utf8") !== prepare) {
    mkdirSync(dir, { recursive: true });
    execFileSync("bash", ["-c", `cd '${dir}' && (${prepare}) >prepare.log 2>&1`]);
    writeFileSync(stamp, prepare);
  }
  return path.join(dir, "env", "bin", "python");
}

// The code lines an install entry shows.
async function installLines(page, id) {
  return (await page.locator(`#install-${id} pre code`).allTextContents()).join("\n").split("\n");
}

// The clients run while this process goes on answering as their upstream.
const runClient = promisify(execFile);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function run(ctx) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "tw-pages-"));
  const upstream = await startUpstream(dir);
  try {
    const port = await new Promise((resolve) => {
      const s = http.createServer().listen(0, "127.0.0.1", () => {
        const p = s.address().port;
        s.close(() => resolve(p));
      });
    });
    const base = `http://127.0.0.1:${port}`;
    const cfg = path.join(dir, "proxy.yaml");
    writeFileSync(cfg, `listen: "127.0.0.1:${port}"
base_url: "${base}"
ui_base_url: "http://ui.localhost:${port}"
ui_request_sources: true
cache_metadata: true
database:
  path: "${dir}/proxy.db"
  hit_flush_interval: "100ms"
storage:
  path: "${dir}/blobs"
upstream:
  allow_loopback: true
  npm: "${upstream.base}"
  pypi: "${upstream.base}"
  pypi_download: "${upstream.base}/"
`);
    await ctx.spawn("bash", ["-c", `'${process.env.TW_PROXY_BINARY}' serve -config '${cfg}' 2>'${dir}/proxy.log' & pid=$!; ` +
      `for i in $(seq 1 200); do (exec 3<>/dev/tcp/127.0.0.1/${port}) 2>/dev/null && break; sleep 0.05; done; ` +
      `echo ${base}; trap 'kill $pid' TERM; wait $pid`]);

    // The install page's own lines, run by the real clients.
    const clientsStarted = Date.now();
    {
      const { page, context } = await ctx.open({ width: 1280 });
      await page.goto(`${base}/ui/install`, { waitUntil: "load" });
      const npmLine = (await installLines(page, "npm")).find((l) => l.startsWith("npm_config_registry="));
      const npmrc = (await installLines(page, "npm")).find((l) => l.startsWith("registry="));
      const pipLine = (await installLines(page, "pypi")).find((l) => l.startsWith("pip install --index-url "));
      ctx.expect(npmLine === `npm_config_registry=${base}/npm/ npm install`, `npm line ${npmLine}`);
      ctx.expect(npmrc === `registry=${base}/npm/`, `.npmrc line ${npmrc}`);
      ctx.expect(pipLine === `pip install --index-url ${base}/pypi/simple/ package_name`, `pip line ${pipLine}`);
      await context.close();
      if (!npmLine || !pipLine) return;

      const registry = npmLine.split(" ")[0].slice("npm_config_registry=".length);
      for (const round of [1, 2]) {
        const project = path.join(dir, `npm-project-${round}`);
        mkdirSync(project);
        writeFileSync(path.join(project, "package.json"), JSON.stringify({ name: "check", version: "1.0.0", private: true }));
        try {
          await runClient("npm", ["install", "tw-hello", "--no-audit", "--no-fund", "--no-update-notifier", "--fetch-retries=0"], {
            cwd: project,
            env: { ...process.env, npm_config_registry: registry, npm_config_cache: path.join(dir, `npm-cache-${round}`),
                   npm_config_userconfig: path.join(dir, "npmrc-none") },
          });
        } catch (e) {
          ctx.fail(`npm install through ${registry}: ${e.stderr}`);
        }
        ctx.expect(existsSync(path.join(project, "node_modules", "tw-hello", "package.json")), `npm round ${round}: not installed`);
      }
      const index = pipLine.split(" ")[3];
      const python = pipPython(ctx.build);
      for (const round of [1, 2]) {
        const target = path.join(dir, `pip-target-${round}`);
        try {
          await runClient(python, ["-m", "pip", "install", "--no-cache-dir", "--disable-pip-version-check", "--retries", "0",
                             "--target", target, "--index-url", index, "tw-colors"], {
            env: { ...process.env, PIP_CONFIG_FILE: "/dev/null", PIP_FIND_LINKS: "", PIP_EXTRA_INDEX_URL: "" },
          });
        } catch (e) {
          ctx.fail(`pip install through ${index}: ${e.stderr}`);
        }
        ctx.expect(existsSync(path.join(target, "tw_colors", "__init__.py")), `pip round ${round}: not installed`);
      }
      // Records and hits are written in batches: wait until both show.
      for (let i = 0; i < 100; i++) {
        const list = await (await fetch(`${base}/ui/packages`)).text();
        if (list.includes("tw-hello") && /tw[-_]colors/.test(list)) break;
        if (i === 99) ctx.fail(`installs not listed; proxy log: ${readFileSync(path.join(dir, "proxy.log"), "utf8").split("\n").filter((l) => l.includes("pypi")).join("\n")}`);
        await sleep(100);
      }
    }

    console.log(`  pages: clients installed in ${((Date.now() - clientsStarted) / 1000).toFixed(1)} s`);
    const pages = [
      ["dashboard", "/ui/"],
      ["install", "/ui/install"],
      ["search", "/ui/search?q=tw"],
      ["packages", "/ui/packages"],
      ["analytics", "/ui/analytics"],
      ["hostile", `/ui/search?q=${encodeURIComponent(hostile)}&ecosystem=${encodeURIComponent(hostile)}`],
    ];
    const started = Date.now();
    for (const width of widths) {
      for (const scheme of schemes) {
        const { page, context } = await ctx.open({ width, scheme });
        for (const [label, target] of pages) {
          const where = `${label} ${width}px ${scheme}`;
          await page.goto(`${base}${target}`, { waitUntil: "load" });
          await page.waitForFunction(() => document.querySelectorAll("i[data-lucide]").length === 0);
          const state = await page.evaluate(() => ({
            overflow: document.documentElement.scrollWidth - window.innerWidth,
            dark: document.documentElement.classList.contains("dark"),
            imgs: document.querySelectorAll("main img").length,
            text: document.querySelector("main").innerText,
          }));
          ctx.expect(state.overflow <= 0, `${where}: the page is ${state.overflow}px wider than the window`);
          ctx.expect(state.dark === (scheme === "dark"), `${where}: dark ${state.dark}`);
          ctx.expect(state.imgs === 0, `${where}: an element was made from a text`);
          if (label === "dashboard") {
            ctx.expect(state.text.includes("tw-hello") && /tw[-_]colors/.test(state.text), `${where}: installs not shown`);
          }
          if (label === "hostile") ctx.expect(state.text.includes(hostile), `${where}: the query is not shown as text`);
          await ctx.shot(page, `pages-${label}-${width}-${scheme}`);
        }
        await context.close();
      }
    }

    console.log(`  pages: every page, both widths and themes in ${((Date.now() - started) / 1000).toFixed(1)} s`);
    // The icon the pages name, and the one browsers ask for on their own.
    {
      const { page, context } = await ctx.open({ width: 1280 });
      await page.goto(`${base}/ui/`, { waitUntil: "load" });
      const named = await page.evaluate(() => document.querySelector('link[rel="icon"]')?.href);
      ctx.expect(named, "no icon named by the dashboard");
      let favicon = null;
      for (const url of [named, `${base}/favicon.ico`].filter(Boolean)) {
        const r = await context.request.get(url);
        ctx.expect(r.status() === 200 && /^image\//.test(r.headers()["content-type"] ?? ""),
                   `icon ${url}: ${r.status()} ${r.headers()["content-type"]}`);
        favicon = { type: r.headers()["content-type"], bytes: [...(await r.body())] };
      }
      // Drawn large, to be looked at: it must decode as a picture of its
      // type. The bytes are handed over rather than fetched by the page, as
      // the browser driver aborts /favicon.ico under its request routing.
      const drawn = await page.evaluate(({ type, bytes }) => {
        const src = URL.createObjectURL(new Blob([new Uint8Array(bytes)], { type }));
        document.body.innerHTML = `<img id="icon" src="${src}" width="128" height="128" style="margin:2rem">`;
        const img = document.getElementById("icon");
        return img.decode().then(() => img.naturalWidth, (e) => String(e));
      }, favicon);
      ctx.expect(drawn > 0, `/favicon.ico drawn as ${drawn}`);
      await ctx.shot(page, "pages-favicon");
      await context.close();
    }
    const { page, context } = await ctx.open({ width: 1280 });
    // The search drop-down sets or removes "ecosystem" and starts again at page 1.
    await page.goto(`${base}/ui/search?q=tw&page=2`, { waitUntil: "load" });
    await Promise.all([page.waitForNavigation(), page.selectOption("#ecosystem-filter", "npm")]);
    let params = new URL(page.url()).searchParams;
    ctx.expect(params.get("ecosystem") === "npm" && !params.has("page") && params.get("q") === "tw", `search filter: ${page.url()}`);
    await Promise.all([page.waitForNavigation(), page.selectOption("#ecosystem-filter", "")]);
    params = new URL(page.url()).searchParams;
    ctx.expect(!params.has("ecosystem") && params.get("q") === "tw", `search filter removed: ${page.url()}`);

    // The sort drop-down sets "sort", keeps the filter, drops the page.
    await page.goto(`${base}/ui/packages?ecosystem=npm&page=2&sort=hits`, { waitUntil: "load" });
    await Promise.all([page.waitForNavigation(), page.selectOption("#sort-select", "name")]);
    const sorted = new URL(page.url());
    ctx.expect(sorted.pathname === "/ui/packages" && sorted.searchParams.get("sort") === "name" &&
               sorted.searchParams.get("ecosystem") === "npm" && !sorted.searchParams.has("page"), `sort: ${page.url()}`);
    await context.close();

    // The per-ecosystem figures are a snapshot the server takes at start and
    // then once a minute: wait for one taken after the installs.
    for (let i = 0; ; i++) {
      const html = await (await fetch(`${base}/ui/analytics`)).text();
      if ((html.match(/class="donut-slice/g) || []).length >= 2) break;
      if (i === 150) {
        ctx.fail("analytics never showed the installs' downloads");
        break;
      }
      await sleep(500);
    }
    // Hovering a slice fades the others and shows the tooltip inside the
    // window, at the narrow width too, where it must turn to the left.
    for (const width of widths) {
      const { page, context } = await ctx.open({ width, height: 700 });
      await page.goto(`${base}/ui/analytics`, { waitUntil: "load" });
      const slices = await page.locator("circle.donut-slice").count();
      ctx.expect(slices >= 2, `${width}px: ${slices} donut slices`);
      if (slices >= 2) {
        await page.locator("#donut").scrollIntoViewIfNeeded();
        // A point in the middle of the first slice's dash, which starts at the top.
        const point = await page.evaluate(() => {
          const c = document.querySelector("circle.donut-slice");
          const svg = document.getElementById("donut").getBoundingClientRect();
          const dash = parseFloat(c.getAttribute("stroke-dasharray"));
          const turn = (dash / 2) / (2 * Math.PI * 104) * 2 * Math.PI;
          const scale = svg.width / 260;
          return { x: svg.left + (130 + 104 * Math.sin(turn)) * scale, y: svg.top + (130 - 104 * Math.cos(turn)) * scale };
        });
        await page.mouse.move(point.x, point.y);
        await page.waitForSelector("#donut-tooltip:not(.hidden)");
        const hover = await page.evaluate(() => {
          const tip = document.getElementById("donut-tooltip").getBoundingClientRect();
          const circles = [...document.querySelectorAll("circle.donut-slice")];
          return {
            opacities: circles.map((c) => getComputedStyle(c).opacity),
            active: document.querySelector("#donut-legend li.active")?.dataset.slice,
            lines: document.getElementById("donut-tooltip").children.length,
            inside: tip.left >= 0 && tip.top >= 0 && tip.right <= window.innerWidth && tip.bottom <= window.innerHeight,
          };
        });
        await page.waitForTimeout(200);  // the fade's transition
        const faded = await page.evaluate(() => [...document.querySelectorAll("circle.donut-slice")].map((c) => getComputedStyle(c).opacity));
        ctx.expect(faded[0] === "1" && faded.slice(1).every((o) => o === "0.35"), `${width}px: opacities ${faded}`);
        ctx.expect(hover.active === "0", `${width}px: legend row ${hover.active}`);
        ctx.expect(hover.lines >= 3, `${width}px: tooltip lines ${hover.lines}`);
        ctx.expect(hover.inside, `${width}px: tooltip outside the window`);
        await ctx.shot(page, `pages-analytics-hover-${width}`);
        await page.mouse.move(1, 1);
        const cleared = await page.evaluate(() => document.getElementById("donut-tooltip").classList.contains("hidden"));
        ctx.expect(cleared, `${width}px: tooltip stays after leaving`);
      }
      await context.close();
    }
  } finally {
    upstream.server.close();
    rmSync(dir, { recursive: true, force: true });
  }
}
