// Checks of the kernel-module kABI page: module_html, module_js and table_pagination_common_js.

function rows(count, prefix = "sym_") {
  return Array.from({ length: count }, (_, i) => ({ name: `${prefix}${i}`, type: i % 3 === 0 ? "1" : "2" }));
}

function edition(compat, desc = "不兼容") {
  return {
    result: 2,
    not_com_count: compat.filter((r) => String(r.type) === "2").length,
    uncontroll_count: compat.filter((r) => String(r.type) === "1").length,
    desc,
    compat_data: compat,
  };
}

const setAllData = (data) => { window.allData = data; };

const look = (page) => page.evaluate(() => ({
  total: document.querySelector(".total").textContent,
  bar: Array.from(document.querySelectorAll(".page-list li")).map((li) =>
    li.className ? `${li.textContent}${li.className === "nav-tab ck" ? "*" : ""}` : `(${li.textContent})`),
  names: Array.from(document.querySelectorAll(".list .li-item")).map((li) => li.firstChild.textContent),
  summary: Array.from(document.querySelectorAll(".summary-wrappers .right")).map((e) => e.textContent),
  search: document.querySelector(".search input").value,
}));

const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => String(from + i));
const names = (from, to, prefix = "sym_") => range(from, to).map((i) => prefix + i);
const bar = (current, ...parts) => parts.flat().map((p) => (p === "..." ? "(...)" : p === String(current) ? `${p}*` : p));

async function goTo(page, text) {
  await page.fill(".pagination .num", text);
  await page.click(".pagination .go");
}

export default [
  {
    name: "module page without rows: total 0, one page, empty list",
    page: "module.html",
    init: setAllData,
    initArg: { Q20SP3: edition([], "兼容"), "Q20SP3(2403)": edition([]), Q21: edition([]) },
    async run({ page, assert }) {
      const now = await look(page);
      assert.equal(now.total, "共0条");
      assert.deepEqual(now.bar, ["1*"]);
      assert.deepEqual(now.names, []);
      assert.deepEqual(now.summary, ["兼容", "0", "0"]);
      assert.deepEqual(await page.evaluate(() => [currentPage, totalPage, pageSize, filterElItems]), [1, 1, 8, ["1", "2"]]);
    },
  },
  {
    name: "twenty rows at eight per page: three pages, page 3 holds rows 16 to 19",
    page: "module.html",
    init: setAllData,
    initArg: { Q20SP3: edition(rows(20)), "Q20SP3(2403)": edition([]), Q21: edition([]) },
    async run({ page, assert }) {
      let now = await look(page);
      assert.equal(now.total, "共20条");
      assert.deepEqual(now.bar, ["1*", "2", "3"]);
      assert.deepEqual(now.names, names(0, 7));
      assert.deepEqual(now.summary, ["不兼容", "13", "7"]);
      const types = await page.evaluate(() => Array.from(document.querySelectorAll(".list .other span")).map((b) => `${b.className}:${b.textContent}`));
      assert.deepEqual(types.slice(0, 2), ["abs-change btn:非管控内", "change btn:不兼容"]);
      await page.click(".page-list li:nth-child(3)");
      now = await look(page);
      assert.deepEqual(now.names, names(16, 19));
      assert.deepEqual(now.bar, ["1", "2", "3*"]);
      await page.click(".godown");
      assert.deepEqual((await look(page)).bar, ["1", "2", "3*"]);
      await page.click(".goup");
      assert.deepEqual((await look(page)).names, names(8, 15));
      await page.click(".goup");
      await page.click(".goup");
      assert.deepEqual((await look(page)).bar, ["1*", "2", "3"]);
    },
  },
  {
    name: "page bar windows for twenty pages at pages 5, 10, 11, 12 and 15",
    page: "module.html",
    init: setAllData,
    initArg: { Q20SP3: edition(rows(160)), "Q20SP3(2403)": edition([]), Q21: edition([]) },
    async run({ page, assert }) {
      const cases = [
        ["5", bar(5, range(1, 16), "...", "20")],
        ["10", bar(10, "1", "...", range(3, 17), "...", "20")],
        ["15", bar(15, "1", "...", range(5, 19), "20")],
        ["12", bar(12, "1", "...", range(5, 19), "20")],
        ["11", bar(11, "1", "...", range(4, 18), "...", "20")],
        ["1", bar(1, range(1, 16), "...", "20")],
      ];
      for (const [target, expected] of cases) {
        await goTo(page, target);
        assert.deepEqual((await look(page)).bar, expected, `page ${target}`);
      }
      await goTo(page, "20");
      assert.deepEqual((await look(page)).names, names(152, 159));
    },
  },
  {
    name: "page bar of exactly eighteen pages at page 1 skips page 17",
    page: "module.html",
    init: setAllData,
    initArg: { Q20SP3: edition(rows(144)), "Q20SP3(2403)": edition([]), Q21: edition([]) },
    async run({ page, assert }) {
      assert.deepEqual((await look(page)).bar, bar(1, range(1, 16), "...", "18"));
    },
  },
  {
    name: "page size change recomputes the pages and lowers the current page",
    page: "module.html",
    init: setAllData,
    initArg: { Q20SP3: edition(rows(20)), "Q20SP3(2403)": edition([]), Q21: edition([]) },
    async run({ page, assert }) {
      await goTo(page, "3");
      await page.selectOption("#pid", "50");
      let now = await look(page);
      assert.deepEqual(now.bar, ["1*"]);
      assert.deepEqual(now.names, names(0, 19));
      await page.selectOption("#pid", "8");
      now = await look(page);
      assert.deepEqual(now.bar, ["1*", "2", "3"]);
      assert.deepEqual(now.names, names(0, 7));
    },
  },
  {
    name: "type filter, its toggle and reset; a search ignores the type filter",
    page: "module.html",
    init: setAllData,
    initArg: {
      Q20SP3: edition([
        { name: "alpha_1", type: "1" }, { name: "alpha_2", type: "2" },
        { name: "beta_1", type: 1 }, { name: "beta_2", type: 2 }, { name: "Alpha_3", type: "2" },
      ]),
      "Q20SP3(2403)": edition([]),
      Q21: edition([]),
    },
    async run({ page, assert }) {
      const open = () => page.evaluate(() => selectEl.classList.contains("active"));
      await page.click("#select-filter");
      assert.equal(await open(), true);
      await page.check(".filter-checkbox[value='2']");
      await page.click(".check-confirm");
      assert.equal(await open(), false);
      assert.deepEqual((await look(page)).names, ["alpha_2", "beta_2", "Alpha_3"]);

      await page.locator(".search input").pressSequentially("alpha");
      assert.deepEqual((await look(page)).names, ["alpha_1", "alpha_2"]);
      await page.locator(".search input").fill("");
      await page.locator(".search input").pressSequentially("_1");
      assert.deepEqual((await look(page)).names, ["alpha_1", "beta_1"]);

      await page.click("#select-filter");
      await page.click(".check-reset");
      assert.equal(await open(), false);
      assert.deepEqual(await page.evaluate(() => [filterElItems, Array.from(checkboxEls).map((b) => b.checked)]),
        [["1", "2"], [false, false]]);
      assert.deepEqual((await look(page)).names, ["alpha_1", "alpha_2", "beta_1", "beta_2", "Alpha_3"]);

      await page.click("#select-filter");
      await page.check(".filter-checkbox[value='1']");
      await page.click(".check-confirm");
      assert.deepEqual((await look(page)).names, ["alpha_1", "beta_1"]);
    },
  },
  {
    name: "switching the edition tab empties the search, drops the filter and returns to page 1",
    page: "module.html",
    init: setAllData,
    initArg: { Q20SP3: edition(rows(20)), "Q20SP3(2403)": edition(rows(12, "next_"), "需分析"), Q21: edition([]) },
    async run({ page, assert }) {
      await page.click("#select-filter");
      await page.check(".filter-checkbox[value='2']");
      await page.click(".check-confirm");
      await page.locator(".search input").pressSequentially("sym");
      await goTo(page, "2");
      await page.evaluate(() => { contentEl.scrollTop = 300; });
      await page.click(".nav-list .nav-item:nth-child(2)");
      const now = await look(page);
      assert.equal(now.search, "");
      assert.equal(now.total, "共12条");
      assert.deepEqual(now.bar, ["1*", "2"]);
      assert.deepEqual(now.names, names(0, 7, "next_"));
      assert.deepEqual(now.summary, ["需分析", "8", "4"]);
      assert.deepEqual(await page.evaluate(() => [
        filterElItems, Array.from(checkboxEls).map((b) => b.checked), contentEl.scrollTop,
        Array.from(document.querySelectorAll(".nav-list .nav-item")).map((t) => t.classList.contains("active")),
      ]), [[], [true, false], 0, [false, true, false]]);
      // A click in the bar outside every tab only scrolls to the top.
      await page.evaluate(() => { contentEl.scrollTop = 300; navListEl.click(); });
      assert.deepEqual(await page.evaluate(() => [contentEl.scrollTop, currentEdition]), [0, 1]);
    },
  },
  {
    name: "an edition the document lacks or holds as {} shows empty",
    page: "module.html",
    init: setAllData,
    initArg: { Q20SP3: edition(rows(3)), "Q20SP3(2403)": {} },
    async run({ page, assert }) {
      const empty = { total: "共0条", bar: ["1*"], names: [], summary: ["", "0", "0"], search: "" };
      await page.click(".nav-list .nav-item:nth-child(2)");
      assert.deepEqual(await look(page), empty);
      await page.click(".nav-list .tab-text");  // a click inside the third tab selects it
      assert.deepEqual(await look(page), empty);
      assert.equal(await page.evaluate(() => currentEdition), 2);
      await page.click(".nav-list .nav-item:nth-child(1)");
      assert.deepEqual((await look(page)).names, names(0, 2));
    },
  },
  {
    name: "a page without any report document shows an empty list",
    page: "module.html",
    async run({ page, assert }) {
      const now = await look(page);
      assert.deepEqual([now.total, now.names, now.summary], ["共0条", [], ["", "0", "0"]]);
    },
  },
  {
    name: "page jump: empty or no number alerts, out of range clamps, the box empties",
    page: "module.html",
    init: setAllData,
    initArg: { Q20SP3: edition(rows(20)), "Q20SP3(2403)": edition([]), Q21: edition([]) },
    async run({ page, assert, expectDialog }) {
      assert.deepEqual(await expectDialog(() => goTo(page, "")), ["请输入值！"]);
      assert.deepEqual(await expectDialog(() => goTo(page, "2x")), ["请输入值！"]);
      const cases = [["99", "3"], ["0", "1"], [" 2 ", "2"], ["-4", "1"]];
      for (const [typed, current] of cases) {
        await goTo(page, typed);
        const now = await look(page);
        assert.ok(now.bar.includes(`${current}*`), `${typed}: ${now.bar}`);
        assert.equal(await page.inputValue(".pagination .num"), "", typed);
      }
    },
  },
];
