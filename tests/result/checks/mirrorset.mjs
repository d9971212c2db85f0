// Checks of the report of a repository comparison that mirrorset_report_test writes.
export default [
  {
    name: "repository report: one row per package, each linking its detail page",
    page: "repo/repo.html",
    async run({ page, assert }) {
      assert.deepEqual(await page.$$eval(".pkg-table .pkg-row a", (links) => links.map((a) => a.textContent)),
                       ["bash", "libfoo", "oldpkg", "newpkg", "../x"]);
      assert.equal(await page.textContent(".verdict"), "不可升级");
      assert.equal(await page.textContent(".software-path"), "app.rpm");
      await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.click(".pkg-row:nth-child(2) a")]);
      assert.match(page.url(), /\/repo\/detail\/libfoo\/libfoo\.html$/);
      assert.equal(await page.textContent(".first-title"), "libfoo");
      assert.deepEqual(await page.$$eval(".func-item .api-mark", (marks) => marks.map((m) => m.textContent)),
                       ["API deleted", "API changed", "API added"]);
    },
  },
  {
    name: "detail page of a package only in the origin opens clean",
    page: "repo/detail/oldpkg/oldpkg.html",
    async run({ page, assert }) {
      assert.equal(await page.textContent(".first-title"), "oldpkg");
    },
  },
];
