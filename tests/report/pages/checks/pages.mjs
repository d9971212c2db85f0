// Checks of the pages the report writer renders from its own templates (report_pages_test
// writes them). Every page must open without errors, dialogs or outside requests.
const HOSTILE = "<img src=x onerror=alert(1)>";

// Sets the content's scroll offset and waits until the scroll handler has run.
async function scrollContent(page, top) {
  await page.evaluate((value) => new Promise((resolve) => {
    contentEl.addEventListener("scroll", () => requestAnimationFrame(() => resolve()), { once: true });
    contentEl.scrollTop = value;
  }), top);
}

// Texts of the elements of `selector` that take up room on the page.
const visible = (page, selector) => page.evaluate((sel) =>
  Array.from(document.querySelectorAll(sel))
    .filter((e) => e.getBoundingClientRect().height > 0)
    .map((e) => e.textContent.trim()), selector);

const kabiLook = (page) => page.evaluate(() => ({
  total: document.querySelector(".total").textContent,
  links: Array.from(document.querySelectorAll(".page-list li")).map((li) => li.textContent),
  names: Array.from(document.querySelectorAll(".list .li-item")).map((li) => li.firstChild.textContent),
  search: document.querySelector(".search input").value,
}));

const noInjectedMarkup = (page) => page.evaluate(() => document.querySelectorAll("img, b").length);

export default [
  {
    name: "repository page: one row per package, summary, verdict and three charts",
    page: "repo/repo.html",
    async run({ page, assert }) {
      assert.deepEqual(await page.$$eval(".pkg-table .pkg-row a", (links) => links.map((a) => a.textContent)),
                       ["bash", HOSTILE, "zlib"]);
      assert.equal(await noInjectedMarkup(page), 0);
      assert.equal(await page.textContent(".target-repo"), HOSTILE);
      assert.equal(await page.textContent(".origin-repo"), "http://o/</script>");
      assert.equal(await page.textContent(".software-path"), "app.rpm");
      assert.equal(await page.textContent(".verdict"), "不可升级");
      assert.equal(await page.$$eval(".charts svg", (svgs) => svgs.length), 3);
      assert.deepEqual(await page.$$eval(".count-row td:first-child", (cells) => cells.map((c) => c.textContent)),
                       ["all", "level0", "level1", "level2", "level3", "levelNA"]);
      assert.deepEqual(await page.$$eval(".count-row:first-child td", (cells) => cells.map((c) => c.textContent)),
                       ["all", "4", "4", "0", "4"]);
    },
  },
  {
    name: "repository page of a failed run: 比较失败 with the error at the top, in the fail colour",
    page: "failed/repo.html",
    async run({ page, assert }) {
      const fail = "rgb(245, 34, 45)";
      assert.equal(await page.textContent(".verdict"), "比较失败");
      assert.equal(await page.$$eval(".verdict", (v) => v.length), 1, "no second verdict");
      assert.equal(await page.$eval(".verdict", (v) => getComputedStyle(v).color), fail);
      assert.equal(await page.textContent(".run-error-text"), "1013：Truncated zstd input " + HOSTILE);
      assert.equal(await page.$eval(".run-error-text", (v) => getComputedStyle(v).color), fail);
      // First in the summary, above the architecture.
      assert.ok(await page.$eval(".summary", (card) => card.querySelector(".item").classList.contains("run-error")));
      assert.deepEqual(await visible(page, ".pkg-row .pair-error"), ["比较失败：1013：Truncated zstd input " + HOSTILE]);
      assert.equal(await page.$eval(".pkg-row .pair-error", (e) => getComputedStyle(e).color), fail);
      assert.equal(await page.$eval(".pkg-row:first-child", (r) => r.querySelectorAll(".pair-error").length), 0);
      assert.equal(await noInjectedMarkup(page), 0);
      await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.click(".pkg-row:nth-child(2) a")]);
      assert.match(page.url(), /\/failed\/detail\/httpd\/httpd\.html$/);
      assert.deepEqual(await visible(page, ".pair-error"), ["比较失败：1013：Truncated zstd input " + HOSTILE]);
      assert.equal(await page.$eval(".pair-error", (e) => getComputedStyle(e).color), fail);
      assert.equal(await noInjectedMarkup(page), 0);
    },
  },
  {
    name: "repository page: a row link opens its detail page",
    page: "repo/repo.html",
    async run({ page, assert }) {
      await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.click(".pkg-row:nth-child(1) a")]);
      assert.match(page.url(), /\/repo\/detail\/bash\/bash\.html$/);
      assert.equal(await page.textContent(".first-title"), "bash");
      await page.goBack({ waitUntil: "load" });
      await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.click(".pkg-row:nth-child(2) a")]);
      assert.equal(await page.textContent(".first-title"), HOSTILE);
      assert.equal(await noInjectedMarkup(page), 0);
    },
  },
  {
    name: "detail page: verdicts, lists and ABI items with their API marks",
    page: "repo/detail/bash/bash.html",
    async run({ page, assert }) {
      const verdicts = await page.$$eval(".verdicts tbody tr", (rows) => rows.map((r) => r.textContent));
      assert.ok(verdicts.includes("ret header2") && verdicts.includes("api_comp2"), verdicts.join("|"));
      assert.deepEqual(await page.$$eval('.file-block[data-component="rpm cmds"] .file-ul[data-kind="chg"] .item-name',
                                         (items) => items.map((i) => i.textContent)), ["/usr/bin/" + HOSTILE]);
      assert.deepEqual(await page.$$eval(".func-item .item-name", (items) => items.map((i) => i.textContent)),
                       ["</script>", HOSTILE]);
      assert.deepEqual(await page.$$eval(".func-item .api-mark", (marks) => marks.map((m) => m.textContent)), ["API deleted"]);
      assert.deepEqual(await visible(page, ".abi-list .abi-error"),
                       ["无法比较：cannot read the ELF symbols of /usr/lib64/" + HOSTILE]);
      assert.equal(await noInjectedMarkup(page), 0);
      // The Provides tab shows its own list.
      await page.click(".relationship-nav .nav-item:nth-child(2)");
      assert.deepEqual(await visible(page, ".relationship-data-list .rpm-ul li .item-name"), ["bash"]);
    },
  },
  {
    name: "detail page: back-to-top after a 1001 pixel scroll",
    page: "repo/detail/bash/bash.html",
    async run({ page, assert }) {
      await scrollContent(page, 1001);
      assert.equal(await page.$eval(".scroll-btn", (b) => getComputedStyle(b).display), "block");
      await page.click(".scroll-btn");
      assert.equal(await page.evaluate(() => contentEl.scrollTop), 0);
    },
  },
  {
    name: "detail page: filtering a block by an empty kind shows only the placeholder",
    page: "repo/detail/bash/bash.html",
    async run({ page, assert }) {
      const block = '.file-block[data-component="rpm cmds"]';
      await page.click(`${block} .filter-pointer`);
      await page.check(`${block} .file-select input[value="del"]`);
      await page.click(`${block} .confirm`);
      assert.deepEqual(await visible(page, `${block} .file-list > ul`), ["暂无数据"]);
      await page.click(`${block} .filter-pointer`);
      await page.click(`${block} .reset`);
      assert.equal((await visible(page, `${block} .file-ul[data-kind="same"] li`)).length, 80);

      const requires = '.relationship-data-list[data-component="rpm requires"]';
      await page.click(`${requires} .filter-pointer`);
      await page.check(`${requires} .rpm-select input[value="add"]`);
      await page.click(`${requires} .confirm`);
      assert.deepEqual(await visible(page, `${requires} > ul`), ["暂无数据"]);
      await page.click(`${requires} .filter-pointer`);
      await page.check(`${requires} .rpm-select input[value="del"]`);
      await page.click(`${requires} .confirm`);
      assert.deepEqual(await visible(page, `${requires} > ul li .item-name`), ["</script>"]);
    },
  },
  {
    name: "single-package page: rows, anchors and tabs",
    page: "src/zlib.html",
    async run({ page, assert }) {
      assert.equal(await page.$$eval(".pkgs-table .result", (rows) => rows.length), 2);
      assert.equal(await page.$$eval(".pkg-compatible-detail", (sections) => sections.length), 2);
      assert.equal(await page.textContent(".target-srpm"), "</script>.src.rpm");
      assert.match(await page.textContent(".header-wrapper .right"), /\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/);
      assert.equal(await noInjectedMarkup(page), 0);
      await page.click(".pkgs-table .result:nth-child(2)");
      const top = await page.evaluate(() => contentEl.scrollTop);
      assert.ok(top > 0, `scrolled to ${top}`);
      await page.click(".pkg-compatible-detail:nth-child(1) .nav-item:nth-child(2)");
      assert.deepEqual(await visible(page, ".pkg-compatible-detail:nth-child(1) .func-item .item-name"), ["</script>", HOSTILE]);
      assert.deepEqual(await visible(page, ".pkg-compatible-detail:nth-child(1) .abi-error"),
                       ["无法比较：cannot read the ELF symbols of /usr/lib64/" + HOSTILE]);
    },
  },
  {
    name: "module page: twenty rows at eight per page, tab switch resets page and search",
    page: "module/full.html",
    async run({ page, assert }) {
      let now = await kabiLook(page);
      assert.equal(now.total, "共20条");
      assert.deepEqual(now.links, ["1", "2", "3"]);
      assert.equal(now.names[0], "</script>");
      assert.equal(await page.textContent(".summary-wrappers .right"), HOSTILE);
      assert.equal(await noInjectedMarkup(page), 0);
      await page.fill(".search input", "sym");
      await page.press(".search input", "_");
      assert.equal((await kabiLook(page)).total, "共19条");
      await page.click(".page-list li:nth-child(2)");
      assert.equal(await page.evaluate(() => currentPage), 2);
      await page.click(".nav-list .nav-item:nth-child(3)");
      await page.click(".nav-list .nav-item:nth-child(1)");
      now = await kabiLook(page);
      assert.equal(await page.evaluate(() => currentPage), 1);
      assert.equal(now.search, "");
      assert.equal(now.total, "共20条");
    },
  },
  {
    name: "module page: an empty document opens clean",
    page: "module/empty.html",
    async run({ page, assert }) {
      const now = await kabiLook(page);
      assert.equal(now.total, "共0条");
      assert.deepEqual(now.names, []);
      await page.click(".nav-list .nav-item:nth-child(2)");
      assert.equal((await kabiLook(page)).total, "共0条");
    },
  },
  {
    name: "module page: editions held as empty mappings open clean",
    page: "module/empty_maps.html",
    async run({ page, assert }) {
      assert.equal((await kabiLook(page)).total, "共0条");
      await page.click(".nav-list .nav-item:nth-child(3)");
      assert.equal((await kabiLook(page)).total, "共0条");
    },
  },
  {
    name: "environment page: groups, configuration filter and the kABI list pages",
    page: "env/repo_env.html",
    async run({ page, assert }) {
      assert.equal(await page.textContent(".origin-kernel"), "5.10.0");
      assert.equal(await page.$$eval(".group-row", (rows) => rows.length), 2);
      assert.equal(await noInjectedMarkup(page), 0);
      let now = await kabiLook(page);
      assert.equal(now.total, "共20条");
      assert.deepEqual(now.links, ["1", "2", "3"]);
      assert.equal(now.names.length, 8);
      await page.click(".page-list li:nth-child(3)");
      now = await kabiLook(page);
      assert.deepEqual(now.names, ["sym_16", "sym_17", "sym_18", "sym_19"]);
      await page.click("#select-filter");
      await page.check('.select-wrapper input[value="1"]');
      await page.click(".check-confirm");
      assert.equal((await kabiLook(page)).total, "共7条");

      await page.click(".sysctl-wrapper .filter-pointer");
      await page.check('.sysctl-select input[value="del"]');
      await page.click(".sysctl-wrapper .confirm");
      assert.deepEqual(await visible(page, ".sysctl-block .lists > ul"), ["暂无数据"]);
      await page.click(".sysctl-wrapper .filter-pointer");
      await page.click(".sysctl-wrapper .reset");
      assert.deepEqual(await visible(page, ".sysctl-block .file-ul li span:first-child"), ["CONFIG_B", "</script>", "CONFIG_A"]);
    },
  },
  {
    // The pages are Chinese: without a font for it every label is a row of boxes.
    name: "every page kind draws its Chinese text in a font its style names",
    async run({ open, expectChineseFont }) {
      for (const file of ["repo/repo.html", "repo/detail/bash/bash.html", "src/zlib.html", "module/full.html",
                          "env/repo_env.html"]) {
        await open(file);
        try {
          await expectChineseFont();
        } catch (error) {
          throw new Error(`${file}: ${error.message}`);
        }
      }
    },
  },
];
