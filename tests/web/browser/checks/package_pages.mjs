// The package and version pages over a seeded database: ticking versions
// to compare, and the two-click delete of cached files with its refusal.
// Screenshots of both pages in both themes.

export const name = "package_pages";

export async function run(ctx) {
  const base = await ctx.spawn(process.env.TW_WEB_PACKAGE_SERVER);
  const pkgURL = `${base}/ui/package/npm/@tw/demo`;
  const verURL = `${pkgURL}/1.0.0`;

  for (const scheme of ["light", "dark"]) {
    const { page, context } = await ctx.open({ width: 1280, scheme });
    await page.goto(pkgURL, { waitUntil: "load" });
    await page.waitForFunction(() => document.querySelectorAll("svg.lucide").length > 0);
    await ctx.shot(page, `package-${scheme}`);
    await page.goto(verURL, { waitUntil: "load" });
    await page.waitForFunction(() => document.querySelectorAll("svg.lucide").length > 0);
    await ctx.shot(page, `version-${scheme}`);
    await context.close();
  }

  // Compare: two ticks go to .../compare/older...newer, in the ecosystem's
  // version order whichever is ticked first (the list runs newest recorded
  // first: 1.1.0, 3.0.0, 2.0.0, 1.0.0); a third tick clears the first ticked
  // in list order. Navigation is held back while the ticks are tried.
  {
    const { page, context } = await ctx.open({ width: 1280 });
    await page.goto(pkgURL, { waitUntil: "load" });
    const boxes = page.locator("#version-list .compare-box");
    ctx.expect(!(await boxes.first().isVisible()), "compare boxes shown before compare mode");
    await page.click("#compare-toggle");
    ctx.expect((await page.textContent("#compare-toggle")).trim() === "Cancel", "toggle not relabelled Cancel");
    ctx.expect(await page.locator("text=Select two versions to compare").isVisible(), "no compare hint");
    await page.click("#compare-toggle");
    ctx.expect((await page.locator("text=Select two versions to compare").count()) === 0, "hint kept after cancel");
    ctx.expect(!(await boxes.first().isVisible()), "boxes shown after cancel");

    await page.click("#compare-toggle");
    const values = await boxes.evaluateAll((bs) => bs.map((b) => b.value));
    ctx.expect(JSON.stringify(values) === '["1.1.0","3.0.0","2.0.0","1.0.0"]', `versions listed ${JSON.stringify(values)}`);
    const box = (v) => boxes.nth(values.indexOf(v));
    // Held: a navigation answered 204 leaves the page as it is, so boxes can
    // be ticked and cleared again.
    const went = [];
    await page.route("**/compare/**", (route) => {
      went.push(new URL(route.request().url()).pathname);
      return route.fulfill({ status: 204 });
    });
    const prefix = "/ui/package/npm/%40tw/demo/compare/";
    for (const ticks of [["1.0.0", "1.1.0"], ["1.1.0", "1.0.0"], ["1.1.0", "3.0.0"], ["3.0.0", "2.0.0"]]) {
      went.length = 0;
      for (const v of ticks) await box(v).check();
      await page.waitForTimeout(100);
      const want = [...ticks].sort((a, b) => a.localeCompare(b, "en", { numeric: true }));
      ctx.expect(JSON.stringify(went) === JSON.stringify([`${prefix}${want[0]}...${want[1]}`]),
                 `ticking ${ticks.join(" then ")} went to ${JSON.stringify(went)}`);
      for (const v of ticks) await box(v).uncheck();
    }
    went.length = 0;
    await box("1.1.0").check();
    await box("2.0.0").check();
    await box("3.0.0").check();
    await page.waitForTimeout(100);
    const ticked = await boxes.evaluateAll((bs) => bs.map((b) => b.checked));
    ctx.expect(JSON.stringify(ticked) === JSON.stringify([false, true, true, false]), `third tick: ticked ${JSON.stringify(ticked)}`);
    ctx.expect(JSON.stringify(went) === JSON.stringify([`${prefix}1.1.0...2.0.0`, `${prefix}2.0.0...3.0.0`]),
               `compare navigations ${JSON.stringify(went)}`);
    await page.unroute("**/compare/**");
    // The comparison page itself is another check's: here only where the
    // browser goes.
    await page.route("**/compare/**", (route) =>
      route.fulfill({ status: 200, contentType: "text/html", body: "<!DOCTYPE html><title>compare</title>" }));
    await page.reload({ waitUntil: "load" });
    await page.click("#compare-toggle");
    await Promise.all([
      page.waitForURL(/\/compare\//),
      (async () => {
        await box("1.1.0").check();
        await box("1.0.0").click({ noWaitAfter: true });
      })(),
    ]);
    const want = "/ui/package/npm/%40tw/demo/compare/1.0.0...1.1.0";
    ctx.expect(new URL(page.url()).pathname === want, `compare went to ${page.url()}, want ${want}`);
    await context.close();
  }

  // Delete: the first click only arms, the second deletes and the reload
  // shows the file as not cached; a refusal shows the server's message.
  {
    const { page, context } = await ctx.open({ width: 1280, allowConsole: /status of 409/ });
    const deletes = [];
    page.on("request", (r) => {
      if (r.method() === "DELETE") deletes.push(r.url());
    });
    await page.goto(verURL, { waitUntil: "load" });
    const tgz = page.locator('button.cache-delete[data-filename="demo-1.0.0.tgz"]');
    await tgz.click();
    ctx.expect((await tgz.textContent()).trim() === "Click again to delete", "first click did not arm");
    ctx.expect(deletes.length === 0, "the first click sent a request");
    await Promise.all([page.waitForNavigation({ waitUntil: "load" }), tgz.click()]);
    ctx.expect(deletes.length === 1 && deletes[0].endsWith("/ui/api/cache/npm/%40tw/demo/1.0.0?filename=demo-1.0.0.tgz"),
               `delete sent ${JSON.stringify(deletes)}`);
    const row = page.locator("li", { hasText: "demo-1.0.0.tgz" }).first();
    ctx.expect(await row.locator("text=not cached").isVisible(), "the deleted file is not shown as not cached");
    ctx.expect((await tgz.count()) === 0, "the deleted file kept its delete button");

    // The signature file is replaced by a pushed archive after the page was
    // drawn: the server refuses, and the page says why.
    const sig = page.locator('button.cache-delete[data-filename="demo-1.0.0.tgz.sig"]');
    await page.request.post(`${base}/check/push/demo-1.0.0.tgz.sig`);
    await sig.click();
    await sig.click();
    const error = page.locator(".cache-delete-error");
    await error.waitFor({ state: "visible" });
    const text = (await error.textContent()).trim();
    ctx.expect(text === "Delete failed: pushed archives are deleted through /api/hosted", `error line: ${text}`);
    ctx.expect((await sig.textContent()).trim() === "Delete" && (await sig.isEnabled()), "button not restored");
    await ctx.shot(page, "version-delete-refused");
    await context.close();
  }
}
