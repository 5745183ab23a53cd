// The source browser and the version comparison over a small cache made by
// the archive fixture server: the tree and its order, files shown as text,
// pictures or downloads, the diff with its figures and colours, deleted
// files and files too large to show, every text readable in both themes,
// and the failures, a busy server and a version not cached among them.
import http from "node:http";
import { readFileSync } from "node:fs";
import { lowContrastTexts } from "../contrast.mjs";

export const name = "browse";

const widths = [375, 1280];
const schemes = ["light", "dark"];

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    }).on("error", reject);
  });
}

async function treeNames(page) {
  return page.$$eval("#file-tree [data-path]", (els) => els.map((e) => e.querySelector("span").textContent));
}

async function waitTree(page) {
  await page.waitForFunction(() => !document.querySelector("#file-tree").textContent.includes("Loading..."));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Each kind of highlighted token in the drawn diff, once: its colour and
// the colour of the plain code around it. Whether it reads on its line is
// the contrast check's, which looks at every text of the page.
async function tokenColours(page) {
  return page.evaluate(() => {
    const kinds = {};
    for (const span of document.querySelectorAll(".d2h-code-line-ctn [class^=hljs-]")) {
      const kind = span.className.split(" ")[0].slice("hljs-".length);
      if (kinds[kind]) continue;
      kinds[kind] = { colour: getComputedStyle(span).color, text: getComputedStyle(span.closest(".d2h-code-line-ctn")).color };
    }
    return kinds;
  });
}

// The token kinds that must stand out from the plain code.
const coloured = ["keyword", "built_in", "string", "attr", "comment", "number", "literal", "title"];

function checkTokenColours(ctx, where, kinds) {
  ctx.expect(kinds.keyword, `${where}: no keyword highlighted among ${Object.keys(kinds)}`);
  for (const kind of coloured) {
    const k = kinds[kind];
    if (!k) continue;
    ctx.expect(k.colour !== k.text, `${where}: ${kind} drawn in the text's own colour ${k.colour}`);
  }
}

// Every text of the page reads at 4.5:1 or more on what it is drawn on:
// highlighted tokens on their lines and changed-word marks among them.
async function checkContrast(ctx, where, page) {
  const low = await lowContrastTexts(page);
  ctx.expect(low.length === 0, `${where}: text below 4.5:1 ${JSON.stringify(low.slice(0, 6))}`);
}

// The failure panel of either page: its sentence, and where its link goes.
async function failureShown(page, id) {
  await page.waitForSelector(`#${id}`, { state: "visible" });
  return page.evaluate((id) => ({
    text: document.getElementById(`${id}-text`).textContent.trim(),
    back: document.querySelector(`#${id} a`)?.getAttribute("href"),
    backText: document.querySelector(`#${id} a`)?.textContent.trim(),
  }), id);
}

export async function run(ctx) {
  const base = await ctx.spawn(process.env.TW_WEB_ARCHIVE_SERVER);
  const browse = `${base}/ui/package/npm/@acme/widget/1.0.0/browse`;
  const compare = `${base}/ui/package/npm/@acme/widget/compare/1.0.0...1.1.0`;
  const huge = `${base}/ui/package/npm/huge/compare/1.0.0...2.0.0`;
  const missingCompare = `${base}/ui/package/npm/@acme/widget/compare/1.0.0...9.9.9`;
  const missingBrowse = `${base}/ui/package/npm/@acme/widget/9.9.9/browse`;

  for (const width of widths) {
    for (const scheme of schemes) {
      const where = `${width}px ${scheme}`;
      const { page, context } = await ctx.open({ width, scheme });
      await page.goto(browse, { waitUntil: "load" });
      await waitTree(page);
      ctx.expect(!(await page.isVisible("#file-download")), `${where}: a Download link shows before a file is chosen`);
      await ctx.shot(page, `browse-${width}-${scheme}-start`);
      await page.click('#file-tree [data-path="lib/index.js"], #file-tree [data-path="lib/"]');
      await waitTree(page);
      await page.click('#file-tree [data-path="lib/index.js"]');
      await page.waitForSelector("#file-content pre");
      ctx.expect(await page.isVisible("#file-download"), `${where}: no Download link for the chosen file`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      ctx.expect(overflow <= 0, `${where}: the browse page is ${overflow}px wider than the window`);
      await ctx.shot(page, `browse-${width}-${scheme}`);
      await checkContrast(ctx, `${where} browse`, page);

      await page.goto(compare, { waitUntil: "load" });
      await page.waitForFunction(() => performance.getEntriesByName("diff-highlighted").length > 0);
      checkTokenColours(ctx, where, await tokenColours(page));
      await checkContrast(ctx, `${where} compare`, page);
      const colours = await page.evaluate(() => {
        const line = document.querySelector(".d2h-ins .d2h-code-line-ctn") ?? document.querySelector(".d2h-ins");
        return { text: getComputedStyle(line).color, back: getComputedStyle(line.closest("td") ?? line).backgroundColor };
      });
      if (scheme === "dark") {
        ctx.expect(colours.back !== "rgb(221, 255, 221)", `${where}: inserted lines keep the light background ${colours.back}`);
      }
      await ctx.shot(page, `compare-${width}-${scheme}`);
      await context.close();

      // A file whose text is too large to send: the figures, its entry in
      // the file list and its body all give the same counts, with
      // separators, and the body says why there is no diff. A version not
      // cached: each page says so in a sentence naming it, never in the
      // endpoint's raw reply, and leads back to the package.
      {
        const { page, context } = await ctx.open({ width, scheme, allowConsole: /status of 404|Failed to (load diff|list files)/ });
        await page.goto(huge, { waitUntil: "load" });
        await page.waitForSelector(".diff-too-large");
        const large = await page.evaluate(() => ({
          figures: ["changed", "lines-added", "lines-deleted"].map((id) => document.getElementById(`stat-${id}`).textContent),
          entry: [...document.querySelectorAll(".d2h-file-list-line .d2h-file-stats span")].map((e) => e.textContent.trim()),
          body: document.querySelector(".d2h-file-wrapper").textContent.replace(/\s+/g, " ").trim(),
        }));
        ctx.expect(JSON.stringify(large.figures) === '["1","34,603,008","1"]', `${where}: large figures ${JSON.stringify(large.figures)}`);
        ctx.expect(JSON.stringify(large.entry) === '["+34,603,008","-1"]', `${where}: large file list entry ${JSON.stringify(large.entry)}`);
        ctx.expect(large.body.includes("too large to show: 34,603,008 lines added, 1 deleted") && !large.body.includes("File without changes"),
                   `${where}: large file body ${JSON.stringify(large.body)}`);
        // The notes above the diff are sentences: on a phone they wrap
        // between words, never inside one ("alig / n").
        const split = await page.evaluate(() => {
          const out = [];
          const walker = document.createTreeWalker(document.getElementById("diff-notes"), NodeFilter.SHOW_TEXT);
          for (let node; (node = walker.nextNode()); ) {
            for (const m of node.textContent.matchAll(/[A-Za-z]+/g)) {
              const r = document.createRange();
              r.setStart(node, m.index);
              r.setEnd(node, m.index + m[0].length);
              if (new Set([...r.getClientRects()].map((c) => Math.round(c.top))).size > 1) out.push(m[0]);
            }
          }
          return out;
        });
        ctx.expect(split.length === 0, `${where}: words split across lines in the notes: ${JSON.stringify(split)}`);
        // Eight digits and their separators stay inside a phone's card.
        const outside = await page.evaluate(() => [...document.querySelectorAll("#diff-stats dd")].filter((dd) => {
          const card = dd.parentElement.getBoundingClientRect();
          const r = document.createRange();
          r.selectNodeContents(dd);
          return [...r.getClientRects()].some((c) => c.left < card.left || c.right > card.right);
        }).map((dd) => dd.id));
        ctx.expect(outside.length === 0, `${where}: figures past their card's border: ${JSON.stringify(outside)}`);
        await checkContrast(ctx, `${where} large`, page);
        await ctx.shot(page, `compare-large-${width}-${scheme}`);

        const packagePage = "/ui/package/npm/%40acme/widget";
        await page.goto(missingCompare, { waitUntil: "load" });
        let shown = await failureShown(page, "diff-error");
        ctx.expect(shown.text === "Version 9.9.9 of @acme/widget is not found or not cached, so there is nothing to compare it with.",
                   `${where}: compare failure ${JSON.stringify(shown.text)}`);
        ctx.expect(shown.back === packagePage && shown.backText === "Back to @acme/widget", `${where}: compare failure link ${JSON.stringify(shown)}`);
        ctx.expect(!(await page.isVisible("#diff-loading")), `${where}: loading panel shown beside the failure`);
        await checkContrast(ctx, `${where} compare missing`, page);
        await ctx.shot(page, `compare-missing-${width}-${scheme}`);

        await page.goto(missingBrowse, { waitUntil: "load" });
        shown = await failureShown(page, "browse-error");
        ctx.expect(shown.text === "Version 9.9.9 of @acme/widget is not found or not cached, so there are no files to browse.",
                   `${where}: browse failure ${JSON.stringify(shown.text)}`);
        ctx.expect(shown.back === packagePage && shown.backText === "Back to @acme/widget", `${where}: browse failure link ${JSON.stringify(shown)}`);
        ctx.expect(!(await page.isVisible("#file-tree")), `${where}: the empty panes shown beside the failure`);
        await checkContrast(ctx, `${where} browse missing`, page);
        await ctx.shot(page, `browse-missing-${width}-${scheme}`);
        await context.close();
      }
    }
  }

  // Behaviour, once.
  const { page, context } = await ctx.open({ width: 1280 });
  await page.goto(browse, { waitUntil: "load" });
  ctx.expect((await page.title()) === "Browse @acme/widget@1.0.0 - tarnwick proxy", `title ${await page.title()}`);
  await waitTree(page);
  const root = await treeNames(page);
  const wantRoot = ["empty", "lib", "alpha.txt", "\u00c4pfel.txt", "big.txt", "data.bin", "evil.html", "logo.png",
                    "package.json", "README.md", "Zeta.txt"];
  ctx.expect(JSON.stringify(root) === JSON.stringify(wantRoot), `root listing ${JSON.stringify(root)}`);
  const sizes = await page.$$eval("#file-tree [data-path] span:nth-of-type(2)", (els) => els.map((e) => e.textContent));
  ctx.expect(sizes.includes("2.0 KB") && sizes.includes("2 B"), `sizes ${JSON.stringify(sizes)}`);

  await page.click('#file-tree [data-path="empty/"]');
  await page.waitForFunction(() => document.querySelector("#file-tree").textContent.includes("Empty directory"));
  ctx.expect(JSON.stringify(await treeNames(page)) === '[".."]', `empty directory ${JSON.stringify(await treeNames(page))}`);
  await page.click('#file-tree [data-path=""]');
  await page.waitForFunction(() => document.querySelectorAll("#file-tree [data-path]").length > 3);
  await page.click('#file-tree [data-path="lib/"]');
  await page.waitForFunction(() => document.querySelector('#file-tree [data-path="lib/index.js"]'));
  ctx.expect(JSON.stringify(await treeNames(page)) === '["..","index.js","old.js"]', `lib ${JSON.stringify(await treeNames(page))}`);
  await page.click('#file-tree [data-path=""]');
  await page.waitForSelector('#file-tree [data-path="evil.html"]');

  // A page of the package is shown as its text, never run.
  await page.click('#file-tree [data-path="evil.html"]');
  await page.waitForSelector("#file-content pre");
  const shown = await page.textContent("#file-content pre");
  ctx.expect(shown === "<script>alert(1)</script>\n", `evil.html shown as ${JSON.stringify(shown)}`);
  ctx.expect((await page.textContent("#content-heading")) === "evil.html", "heading of the open file");
  const dl = await page.evaluate(() => ({ href: document.getElementById("file-download").getAttribute("href"),
                                          name: document.getElementById("file-download").getAttribute("download"),
                                          shown: document.getElementById("file-download").checkVisibility() }));
  ctx.expect(dl.href.endsWith("/ui/api/browse/npm/%40acme/widget/1.0.0/file/evil.html") && dl.name === "evil.html" && dl.shown,
             `download button ${JSON.stringify(dl)}`);
  // The button saves the chosen file, under its own name.
  const [saved] = await Promise.all([page.waitForEvent("download"), page.click("#file-download")]);
  const savedText = readFileSync(await saved.path(), "utf8");
  ctx.expect(saved.suggestedFilename() === "evil.html" && savedText === "<script>alert(1)</script>\n",
             `downloaded ${saved.suggestedFilename()}: ${JSON.stringify(savedText.slice(0, 80))}`);

  await page.click('#file-tree [data-path="logo.png"]');
  await page.waitForSelector("#file-content img");
  const drawn = await page.$eval("#file-content img", (img) => img.decode().then(() => img.naturalWidth));
  ctx.expect(drawn === 32, `logo drawn ${drawn} px wide`);

  await page.click('#file-tree [data-path="data.bin"]');
  await page.waitForFunction(() => document.querySelector("#file-content").textContent.includes("Binary file"));
  const binary = await page.textContent("#file-content");
  ctx.expect(binary.includes("Binary file (605 B)"), `binary file text ${binary}`);
  ctx.expect(await page.$('#file-content a[download="data.bin"]'), "binary file without a download link");
  await ctx.shot(page, "browse-binary");

  // A name holding "?", "#" and "%" asks for its own files.
  await page.goto(`${base}/ui/package/generic/${encodeURIComponent("odd?name#x%y")}/1.0/browse`, { waitUntil: "load" });
  await waitTree(page);
  ctx.expect(JSON.stringify(await treeNames(page)) === '["hello.txt"]', `odd name listing ${JSON.stringify(await treeNames(page))}`);
  await page.click('#file-tree [data-path="hello.txt"]');
  await page.waitForSelector("#file-content pre");
  ctx.expect((await page.textContent("#file-content pre")) === "hello from an odd name\n", "odd name file");

  // The comparison: figures, side by side, highlighted, binary lines.
  await page.goto(compare, { waitUntil: "load" });
  ctx.expect((await page.title()) === "Compare 1.0.0 \u2192 1.1.0 - @acme/widget - tarnwick proxy", `title ${await page.title()}`);
  await page.waitForFunction(() => performance.getEntriesByName("diff-highlighted").length > 0);
  const figures = await page.evaluate(() => ["changed", "added", "deleted", "lines-added", "lines-deleted"]
    .map((id) => document.getElementById(`stat-${id}`).textContent));
  const api = await get(`${base}/ui/api/compare/npm/%40acme/widget/1.0.0/1.1.0`);
  const result = JSON.parse(api.body);
  const want = [result.files_changed, result.files_added, result.files_deleted, result.total_added, result.total_deleted].map(String);
  ctx.expect(JSON.stringify(figures) === JSON.stringify(want) && want[0] === "3", `figures ${figures} want ${want}`);
  const drawnDiff = await page.evaluate(() => ({
    sides: document.querySelectorAll(".d2h-file-side-diff").length,
    highlighted: document.querySelectorAll(".d2h-code-line-ctn [class^=hljs-]").length,
    list: document.querySelectorAll(".d2h-file-list li").length,
    binary: [...document.querySelectorAll(".d2h-file-wrapper")].find((w) => w.querySelector(".d2h-file-name")?.textContent.includes("data.bin"))?.textContent ?? "",
    loading: document.getElementById("diff-loading").checkVisibility(),
    stats: getComputedStyle(document.getElementById("diff-stats")).display,
  }));
  ctx.expect(drawnDiff.sides >= 2, `side-by-side panes: ${drawnDiff.sides}`);
  ctx.expect(drawnDiff.highlighted > 0, "no syntax highlighting");
  ctx.expect(drawnDiff.list === result.files.length, `file list ${drawnDiff.list} of ${result.files.length}`);
  ctx.expect(drawnDiff.binary.includes("Binary file"), `binary file shown as ${JSON.stringify(drawnDiff.binary)}`);
  ctx.expect(!drawnDiff.loading, "loading panel still shown");
  ctx.expect(drawnDiff.stats === "grid", `figures drawn as ${drawnDiff.stats}`);

  // A deleted file shows the lines it took away, and its entry in the file
  // list counts them.
  const gone = await page.evaluate(() => {
    const i = [...document.querySelectorAll(".d2h-file-wrapper")]
      .findIndex((w) => w.querySelector(".d2h-file-name")?.textContent.trim() === "lib/old.js");
    const wrapper = document.querySelectorAll(".d2h-file-wrapper")[i];
    const entry = document.querySelectorAll(".d2h-file-list-line")[i];
    return {
      found: i >= 0,
      text: wrapper?.textContent ?? "",
      deletedRows: wrapper ? [...wrapper.querySelectorAll("td.d2h-del .d2h-code-line-ctn")].map((e) => e.textContent) : [],
      counts: entry ? [entry.querySelector(".d2h-lines-added").textContent, entry.querySelector(".d2h-lines-deleted").textContent] : [],
    };
  });
  const goneAPI = result.files.find((f) => f.path === "lib/old.js");
  ctx.expect(goneAPI?.type === "deleted" && goneAPI.lines_deleted === 1 && /^-exports\.stale = true;$/m.test(goneAPI.diff ?? ""),
             `deleted file from the API ${JSON.stringify(goneAPI)}`);
  ctx.expect(gone.found && !gone.text.includes("File without changes"), `deleted file drawn as ${JSON.stringify(gone.text.slice(0, 200))}`);
  ctx.expect(JSON.stringify(gone.deletedRows) === '["exports.stale = true;"]', `deleted file's lines ${JSON.stringify(gone.deletedRows)}`);
  ctx.expect(JSON.stringify(gone.counts) === '["+0","-1"]', `deleted file's list entry ${JSON.stringify(gone.counts)}`);

  // A diff the size of a popular library's patch release is drawn in well
  // under two seconds, and a file name holding a line break and a fake
  // diff header stays one file.
  const started = Date.now();
  await page.goto(`${base}/ui/package/npm/utility/compare/4.17.20...4.17.21`, { waitUntil: "load" });
  await page.waitForFunction(() => performance.getEntriesByName("diff-highlighted").length > 0);
  const wall = Date.now() - started;
  // From the answer's arrival to the drawn diff, and to its last
  // highlighted line: the page's own work, without the page load around it.
  const [drawnIn, highlightedIn] = await page.evaluate(() => ["diff-drawn", "diff-highlighted"].map((m) =>
    Math.round(performance.getEntriesByName(m)[0].startTime - performance.getEntriesByName("diff-received")[0].startTime)));
  const big = JSON.parse((await get(`${base}/ui/api/compare/npm/utility/4.17.20/4.17.21`)).body);
  const shownBig = await page.evaluate(() => ({
    wrappers: document.querySelectorAll(".d2h-file-wrapper").length,
    rows: document.querySelectorAll(".d2h-diff-tbody tr").length,
    ghost: [...document.querySelectorAll(".d2h-file-name")].some((e) => e.textContent.trim() === "ghost.js"),
  }));
  ctx.expect(drawnIn < 2000, `utility diff drawn in ${drawnIn} ms`);
  ctx.expect(big.total_added === 240 + 150 + 1 + 1 && big.total_deleted === 15 + 1,
             `utility counts +${big.total_added} -${big.total_deleted}`);
  ctx.expect(shownBig.wrappers === big.files.length, `${shownBig.wrappers} files drawn for ${big.files.length}`);
  ctx.expect(!shownBig.ghost, "a file name's line break drew a file that is not there");
  console.log(`utility diff: ${big.files.length} files, +${big.total_added} -${big.total_deleted}, ${shownBig.rows} rows, ` +
              `drawn in ${drawnIn} ms, highlighted in ${highlightedIn} ms (${wall} ms from navigation)`);
  await ctx.shot(page, "compare-utility");

  await page.goto(`${base}/ui/package/npm/same/compare/1.0.0...1.0.1`, { waitUntil: "load" });
  await page.waitForSelector("#diff-empty", { state: "visible" });
  ctx.expect((await page.textContent("#diff-empty")) === "No changes detected between these versions", "no-change text");
  await context.close();

  // The source version not cached is named too.
  {
    const { page, context } = await ctx.open({ width: 1280, allowConsole: /status of 404|Failed to (load diff|list files)/ });
    await page.goto(`${base}/ui/package/npm/@acme/widget/compare/9.9.9...1.1.0`, { waitUntil: "load" });
    const shown = await failureShown(page, "diff-error");
    ctx.expect(shown.text === "Version 9.9.9 of @acme/widget is not found or not cached, so there is nothing to compare it with.",
               `source failure ${JSON.stringify(shown.text)}`);
    // A name made of markup is named as text.
    const hostile = '<img src=x onerror="window.pwned=1">';
    await page.goto(`${base}/ui/package/npm/${encodeURIComponent(hostile)}/1.0/browse`, { waitUntil: "load" });
    const named = await failureShown(page, "browse-error");
    ctx.expect(named.text === `Version 1.0 of ${hostile} is not found or not cached, so there are no files to browse.`,
               `hostile name's failure ${JSON.stringify(named.text)}`);
    ctx.expect((await page.evaluate(() => window.pwned)) === undefined && (await page.$("#browse-error img")) === null,
               "a hostile name's markup ran");
    await context.close();
  }

  // Two comparisons held open keep the server at its limit. The page says it
  // is busy, asks again after the seconds the server gives and draws the diff
  // once a comparison has ended; the page's clock is moved on rather than
  // waiting the seconds out.
  const slowPage = `${base}/ui/package/npm/slow/compare/2.0.0...1.0.0`;
  const holdTwo = async () => {
    await get(`${base}/ui-check/hold`);
    const held = [get(`${base}/ui/api/compare/npm/slow/1.0.0/2.0.0`), get(`${base}/ui/api/compare/npm/slow/1.0.0/2.0.0`)];
    for (let i = 0; i < 200 && (await get(`${base}/ui-check/held`)).body !== "2"; i++) await sleep(25);
    return held;
  };
  const busyText = (n) => `The server is busy comparing other versions; retrying in 5 s (retry ${n} of 5)\u2026`;
  const waitBusy = (page, n) => page.waitForFunction((t) => document.getElementById("diff-loading").textContent.trim() === t,
                                                     busyText(n));
  for (const scheme of schemes) {
    const held = await holdTwo();
    const { page, context } = await ctx.open({ width: 1280, scheme, allowConsole: /status of 503/ });
    await page.clock.install();
    await page.goto(slowPage, { waitUntil: "load" });
    await waitBusy(page, 1);
    ctx.expect(!(await page.isVisible("#diff-error")), `${scheme}: a busy server shown as a failure`);
    await ctx.shot(page, `compare-busy-${scheme}`);
    await get(`${base}/ui-check/release`);
    const done = await Promise.all(held);
    ctx.expect(done.every((r) => r.status === 200), `held comparisons ended ${done.map((r) => r.status)}`);
    await page.clock.fastForward(5000);
    await page.waitForSelector(".d2h-file-wrapper");
    const after = await page.evaluate(() => ({
      loading: document.getElementById("diff-loading").checkVisibility(),
      error: document.getElementById("diff-error").checkVisibility(),
      changed: document.getElementById("stat-changed").textContent,
    }));
    ctx.expect(!after.loading && !after.error && after.changed === "1", `${scheme}: after the retry ${JSON.stringify(after)}`);
    await ctx.shot(page, `compare-busy-drawn-${scheme}`);
    await context.close();
  }

  // A server busy through every retry: the page stops asking and says so.
  {
    const held = await holdTwo();
    const { page, context } = await ctx.open({ width: 1280, allowConsole: /status of 503|Failed to load diff/ });
    let asked = 0;
    page.on("request", (r) => { if (r.url().includes("/ui/api/compare/")) asked++; });
    await page.clock.install();
    await page.goto(slowPage, { waitUntil: "load" });
    for (let n = 1; n <= 5; n++) {
      await waitBusy(page, n);
      await page.clock.fastForward(5000);
    }
    await page.waitForSelector("#diff-error", { state: "visible" });
    const error = (await page.textContent("#diff-error-text")).trim();
    ctx.expect(error === "The server is still busy comparing other versions; try again later.",
               `busy text ${JSON.stringify(error)}`);
    ctx.expect(!(await page.isVisible("#diff-loading")), "loading panel shown beside the failure");
    ctx.expect(asked === 6, `${asked} compare requests for one busy page`);
    await ctx.shot(page, "compare-busy-gave-up");
    await get(`${base}/ui-check/release`);
    await Promise.all(held);
    await context.close();
  }
}
