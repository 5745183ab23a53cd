// The texts of a page that are hard to read: every rendered text whose
// colour has less than the given contrast ratio (WCAG's relative
// luminance) with the background it is drawn on. Backgrounds are the
// element's own and its ancestors', composed through their transparency
// over the first opaque one (white when none is); a text colour with
// transparency is composed over that background in turn. Texts of disabled
// controls are left out, as the guideline leaves them out.
export async function lowContrastTexts(page, least = 4.5) {
  return page.evaluate((least) => {
    // Any CSS colour (the stylesheet's are oklch) as its sRGB bytes and alpha.
    const paint = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
    const rgba = (c) => {
      paint.clearRect(0, 0, 1, 1);
      paint.fillStyle = c;
      paint.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = paint.getImageData(0, 0, 1, 1).data;
      return [r, g, b, a / 255];
    };
    const over = (top, under) => {
      const a = top[3];
      return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
    };
    const background = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const c = rgba(getComputedStyle(e).backgroundColor);
        if (c[3] === 0) continue;
        layers.push(c);
        if (c[3] === 1) break;
      }
      let base = [255, 255, 255, 1];
      for (let i = layers.length - 1; i >= 0; i--) base = over(layers[i], base);
      return base;
    };
    const channel = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    const ratio = (a, b) => {
      const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    const css = ([r, g, b]) => `rgb(${Math.round(r)}, ${Math.round(g)}, ${Math.round(b)})`;
    const low = [];
    const seen = new Set();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement;
      if (!node.textContent.trim() || !el || seen.has(el)) continue;
      seen.add(el);
      if (el.closest("script, style, :disabled")) continue;
      if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      const back = background(el);
      const text = over(rgba(getComputedStyle(el).color), back);
      const r = ratio(text, back);
      if (r < least) {
        low.push({ text: node.textContent.trim().slice(0, 40), colour: css(text), background: css(back),
                   contrast: Math.round(r * 100) / 100, element: `${el.tagName.toLowerCase()}.${[...el.classList].join(".")}` });
      }
    }
    return low;
  }, least);
}
