// The frame every page shares, around a page of the suite's own with the
// runtime section and the cooldown summary: both widths, both themes.
import path from "node:path";

export const name = "frame";

const widths = [375, 1280];
const schemes = ["light", "dark"];

export async function run(ctx) {
  const base = await ctx.spawn(process.env.TW_WEB_FRAME_SERVER, [
    path.join(ctx.src, "tests/web/browser/frame_page.html"),
  ]);
  const url = `${base}/ui-check/frame`;

  for (const width of widths) {
    for (const scheme of schemes) {
      const { page, context } = await ctx.open({ width, scheme });
      await page.goto(url, { waitUntil: "load" });
      await page.waitForFunction(() => document.querySelectorAll("svg.lucide").length > 0);
      const where = `${width}px ${scheme}`;

      const state = await page.evaluate(() => ({
        dark: document.documentElement.classList.contains("dark"),
        placeholders: document.querySelectorAll("i[data-lucide]").length,
        hidden: [...document.querySelectorAll("svg.lucide")].every((s) => s.getAttribute("aria-hidden") === "true"),
        hostileText: document.getElementById("hostile-text").textContent,
        hostileHref: document.getElementById("hostile-url").getAttribute("href"),
        hostileLink: document.getElementById("hostile-link").getAttribute("href"),
        hostileTitle: document.getElementById("hostile-attr").getAttribute("title"),
        scripts: document.scripts.length,
        hostileName: window.hostileName,
        canonical: document.querySelector("link[rel=canonical]")?.getAttribute("href"),
        runtime: document.getElementById("runtime-heading")?.textContent,
        styled: getComputedStyle(document.querySelector("header")).position,
        overflow: document.documentElement.scrollWidth - window.innerWidth,
      }));
      ctx.expect(state.dark === (scheme === "dark"), `${where}: dark class ${state.dark}`);
      ctx.expect(state.placeholders === 0, `${where}: ${state.placeholders} icons left undrawn`);
      ctx.expect(state.hidden, `${where}: an icon is not hidden from assistive technology`);
      const hostile = "<script>alert(\"x\")</script>'\u2028";
      ctx.expect(state.hostileText === hostile, `${where}: hostile name shown as ${JSON.stringify(state.hostileText)}`);
      ctx.expect(state.hostileName === hostile, `${where}: hostile script value read as ${JSON.stringify(state.hostileName)}`);
      ctx.expect(state.hostileTitle === hostile, `${where}: hostile attribute read as ${JSON.stringify(state.hostileTitle)}`);
      ctx.expect(state.hostileHref === "#unsafe-url", `${where}: javascript: URL kept as ${state.hostileHref}`);
      ctx.expect(!state.hostileLink.includes("<") && !state.hostileLink.slice("/ui/package/npm/".length).includes("/"),
                 `${where}: hostile segment ${state.hostileLink}`);
      ctx.expect(state.canonical === "#unsafe-url", `${where}: canonical ${state.canonical}`);
      ctx.expect(state.runtime === "Runtime", `${where}: runtime section missing`);
      ctx.expect(state.styled === "sticky", `${where}: the stylesheet did not apply (header is ${state.styled})`);
      ctx.expect(state.overflow <= 0, `${where}: the page is ${state.overflow}px wider than the window`);
      await ctx.shot(page, `frame-${width}-${scheme}`);

      if (width === 375) {
        const menu = page.locator("#mobile-menu");
        ctx.expect(!(await menu.isVisible()), `${where}: menu open before the button`);
        await page.click("#menu-toggle");
        ctx.expect(await menu.isVisible(), `${where}: the menu button did not open the menu`);
        ctx.expect((await page.getAttribute("#menu-toggle", "aria-expanded")) === "true", `${where}: aria-expanded`);
        ctx.expect(await page.locator("#mobile-menu input[name=q]").isVisible(), `${where}: no search in the menu`);
        await page.screenshot({ path: path.join(ctx.build, "web-screenshots", `frame-${width}-${scheme}-menu.png`) });
        await page.click("#menu-toggle");
        ctx.expect(!(await menu.isVisible()), `${where}: the menu did not close`);
      } else {
        ctx.expect(!(await page.locator("#menu-toggle").isVisible()), `${where}: menu button on a wide screen`);
      }

      if (width === 1280) {
        // The toggle flips the theme and keeps it across a reload, over the
        // system's preference.
        await page.click("#theme-toggle");
        const flipped = scheme === "light";
        const stored = await page.evaluate(() => localStorage.getItem("theme"));
        ctx.expect(stored === (flipped ? "dark" : "light"), `${where}: stored theme ${stored}`);
        await page.reload({ waitUntil: "load" });
        const dark = await page.evaluate(() => document.documentElement.classList.contains("dark"));
        ctx.expect(dark === flipped, `${where}: theme after reload dark=${dark}`);
      }
      await context.close();
    }
  }
}
