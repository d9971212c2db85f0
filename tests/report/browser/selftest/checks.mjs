// What the harness must refuse, one check each; the ones the test does not name must pass.
export default [
  { name: "page error", page: "page.html", async run({ page }) { await page.click("#throw"); } },
  { name: "console error", page: "page.html", async run({ page }) { await page.click("#log"); } },
  { name: "unexpected dialog", page: "page.html", async run({ page }) { await page.click("#alert"); } },
  {
    name: "request leaving the pages",
    page: "page.html",
    async run({ page }) {
      // The harness aborts the request once it has noted it: wait for that, not for a while.
      await Promise.all([page.waitForEvent("requestfailed"), page.click("#fetch")]);
    },
  },
  {
    name: "failed assertion",
    page: "page.html",
    async run({ page, assert }) { assert.equal(await page.textContent("#text"), "other"); },
  },
  {
    name: "expected dialog and own files pass",
    page: "page.html",
    async run({ page, assert, expectDialog }) {
      assert.deepEqual(await expectDialog(() => page.click("#alert")), ["hello"]);
      await page.click("#local");
      await page.waitForFunction(() => document.title === "fetched");
    },
  },
  {
    name: "Chinese text in a fallback font",
    page: "fonts.html",
    async run({ expectChineseFont }) { await expectChineseFont("#fallback"); },
  },
  {
    name: "no Chinese text to look at",
    page: "page.html",
    async run({ expectChineseFont }) { await expectChineseFont(); },
  },
  {
    name: "Chinese text in a font its style names",
    page: "fonts.html",
    async run({ expectChineseFont }) { await expectChineseFont("#named"); },
  },
];
