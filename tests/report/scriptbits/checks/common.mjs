// Checks of the snippets every report page shares: back-to-top, row anchors, paired tabs,
// expanders and the function-list filters (single-package page structure).

// Sets the content's scroll offset and waits until the scroll handler has run.
async function scrollContent(page, top) {
  await page.evaluate((value) => new Promise((resolve) => {
    contentEl.addEventListener("scroll", () => requestAnimationFrame(() => resolve()), { once: true });
    contentEl.scrollTop = value;
  }), top);
}

const state = (page, fn, arg) => page.evaluate(fn, arg);
const heights = (page, list) => state(page, (id) =>
  Array.from(document.querySelectorAll(`#${id} .func-list > .func-entry`)).map((e) => e.style.height), list);
const placeholderActive = (page, list) => state(page, (id) =>
  document.querySelector(`#${id} .func-list > .no-data`).classList.contains("active"), list);

async function filterFunctions(page, list, values) {
  await page.click(`#${list} .filter-pointer`);
  for (const value of values) await page.check(`#${list} .func-select input[value="${value}"]`);
  await page.click(`#${list} .func-confirm`);
}

export default [
  {
    name: "back-to-top shows above 1000 pixels and returns to the top",
    page: "common.html",
    async run({ page, assert }) {
      const display = () => state(page, () => scrollBtnEl.style.display);
      assert.deepEqual(await state(page, () => fileType), ["del", "chg", "add", "same"]);
      await scrollContent(page, 1000);
      assert.equal(await display(), "none");
      await scrollContent(page, 1001);
      assert.equal(await display(), "block");
      await page.click(".scroll-btn");
      assert.equal(await state(page, () => contentEl.scrollTop), 0);
      for (const selector of [".header-wrapper .center", ".header-wrapper .left .logo"]) {
        await scrollContent(page, 1500);
        await page.click(selector);
        assert.equal(await state(page, () => contentEl.scrollTop), 0, selector);
      }
      // The scroll event of the last jump is delivered after the click returns.
      await page.waitForFunction(() => scrollBtnEl.style.display === "none", null, { timeout: 5000 })
        .catch(() => {});
      assert.equal(await display(), "none");
    },
  },
  {
    name: "a result row jumps to its detail section less 70 pixels",
    page: "common.html",
    async run({ page, assert }) {
      for (const index of [1, 0]) {
        await page.locator(".pkgs-table .result").nth(index).click();
        const [top, offset] = await state(page, (i) =>
          [contentEl.scrollTop, document.getElementById(`detail-${i}`).offsetTop], index);
        assert.equal(top, offset - 70, `row ${index}`);
      }
    },
  },
  {
    name: "tab pairs switch their own panels only",
    page: "common.html",
    async run({ page, assert }) {
      const snapshot = () => state(page, () => ({
        tabs: Array.from(document.querySelectorAll(".nav-item")).map((t) => t.classList.contains("active")),
        panels: Array.from(document.querySelectorAll(".relationship-data-list")).map((p) => p.classList.contains("active")),
      }));
      const tabs = page.locator(".relationship-nav .nav-item");
      await tabs.nth(1).click();
      assert.deepEqual(await snapshot(), { tabs: [false, true, true, false], panels: [false, true, true, false] });
      await tabs.nth(1).click();
      assert.deepEqual(await snapshot(), { tabs: [false, true, true, false], panels: [false, true, true, false] });
      await tabs.nth(3).click();
      assert.deepEqual(await snapshot(), { tabs: [false, true, false, true], panels: [false, true, false, true] });
      await tabs.nth(0).click();
      assert.deepEqual(await snapshot(), { tabs: [true, false, false, true], panels: [true, false, false, true] });
    },
  },
  {
    name: "an expander grows its list to its natural height in 600 ms and shrinks it again",
    page: "common.html",
    async run({ page, assert }) {
      const detail = () => state(page, () => {
        const target = document.querySelector("#funcs .func-detail");
        return {
          open: document.querySelector("#funcs .no i").classList.contains("open"),
          height: target.style.height,
          transition: target.style.transition,
          computed: getComputedStyle(target).height,
        };
      });
      await page.click("#funcs .func-entry.del .no");
      let now = await detail();
      assert.equal(now.open, true);
      assert.equal(now.height, "60px");
      assert.match(now.transition, /^height (600ms|0\.6s)( ease)?$/);
      await page.waitForFunction(() =>
        getComputedStyle(document.querySelector("#funcs .func-detail")).height === "60px");
      await page.click("#funcs .func-entry.del .no");
      now = await detail();
      assert.equal(now.open, false);
      assert.equal(now.height, "0px");
      await page.waitForFunction(() =>
        getComputedStyle(document.querySelector("#funcs .func-detail")).height === "0px");
    },
  },
  {
    name: "function filters: selected kinds, none carried, all three, reset, placeholder only",
    page: "common.html",
    async run({ page, assert }) {
      // A click on the filter control opens its drop-down and goes no further up the page.
      await state(page, () => {
        window.headClicks = 0;
        document.querySelector("#funcs .func-head").addEventListener("click", () => window.headClicks++);
      });
      await page.click("#funcs .filter-pointer");
      assert.equal(await state(page, () => document.querySelector("#funcs .func-select").classList.contains("active")), true);
      assert.equal(await state(page, () => window.headClicks), 0);
      await page.click("#funcs .filter-pointer");
      assert.equal(await state(page, () => document.querySelector("#funcs .func-select").classList.contains("active")), false);

      await filterFunctions(page, "funcs", ["del", "add"]);
      assert.equal(await state(page, () => document.querySelector("#funcs .func-select").classList.contains("active")), false);
      assert.deepEqual(await heights(page, "funcs"), ["auto", "0px", "auto", "auto"]);
      assert.equal(await placeholderActive(page, "funcs"), false);

      await filterFunctions(page, "funcs-nodel", ["del"]);
      assert.deepEqual(await heights(page, "funcs-nodel"), ["0px", "0px"]);
      assert.equal(await placeholderActive(page, "funcs-nodel"), true);

      await filterFunctions(page, "funcs-nodel", ["chg", "add"]);  // with "del" still checked
      assert.deepEqual(await heights(page, "funcs-nodel"), ["auto", "auto"]);
      assert.equal(await placeholderActive(page, "funcs-nodel"), false);

      await filterFunctions(page, "funcs", ["chg"]);  // all three checked now
      assert.deepEqual(await heights(page, "funcs"), ["auto", "auto", "auto", "auto"]);

      await filterFunctions(page, "funcs-nodel", []);
      await page.click("#funcs-nodel .filter-pointer");
      await page.click("#funcs-nodel .func-reset");
      assert.deepEqual(await state(page, () =>
        Array.from(document.querySelectorAll("#funcs-nodel input")).map((i) => i.checked)), [false, false, false]);
      assert.equal(await state(page, () => document.querySelector("#funcs-nodel .func-select").classList.contains("active")), false);
      assert.deepEqual(await heights(page, "funcs-nodel"), ["auto", "auto"]);
      assert.equal(await placeholderActive(page, "funcs-nodel"), false);

      await filterFunctions(page, "funcs-empty", []);
      assert.equal(await placeholderActive(page, "funcs-empty"), true);
    },
  },
];
