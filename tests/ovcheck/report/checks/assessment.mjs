// Checks of the assessment report (render_browser_test writes the pages). Every page must open
// without script errors, dialogs or outside requests, and show the inputs as text only.
const MARKUP = "<b>x</b>";
const HOSTILE = "<img src=x onerror=alert(1)>";
const PAGES = ["assessment.html", "empty.html", "snapshot.html", "failed.html"];

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));
const injected = (page) => page.evaluate(() => document.querySelectorAll("b, img").length);

// The cells of the rows of `selector` inside the panel that is shown.
const rows = (page, selector) => page.$$eval(`.app-panel.active ${selector}`, (trs) =>
  trs.map((tr) => Array.from(tr.querySelectorAll("td")).map((td) => td.textContent)));

export default [
  {
    name: "applications in record order with their verdicts and interface rows",
    page: "assessment.html",
    async run({ page, assert }) {
      assert.deepEqual(await texts(page, ".nav-list .nav-item"), ["app-one", "foo", "tool-2.3"]);
      assert.equal(await page.$eval(".nav-list", (ul) => ul.style.height), "168px");
      assert.deepEqual(await texts(page, ".nav-item.active"), ["app-one"]);
      assert.equal(await page.textContent(".app-panel.active .app-path"), "/opt/app-one/");
      assert.equal(await page.textContent(".app-panel.active .pkg-verdict"), "不满足");
      assert.equal(await page.textContent(".app-panel.active .func-verdict"), "不兼容");
      assert.equal(await page.textContent(".app-panel.active .interface-num"), "4");
      const bad = await rows(page, ".incompatible-row");
      assert.equal(bad.length, 1);
      assert.deepEqual(bad[0].slice(0, 4), ["deflateBound", "libz.so.1", "zlib-1.3-1.x86_64.rpm", "changed"]);
      assert.deepEqual((await rows(page, ".compatible-row")).map((r) => r[0]), ["inflate", "compress"]);
      assert.deepEqual((await rows(page, ".pkg-row")).map((r) => [r[0], r[1], r[3]]),
                       [["zlib-1.3-1.x86_64.rpm", "libz.so.1", "1"], ["-", "libgone.so.2", "0"]]);
    },
  },
  {
    name: "choosing another application shows its panel; names and values stay text",
    page: "assessment.html",
    async run({ page, assert }) {
      await page.click(".nav-item:nth-child(2)");
      assert.deepEqual(await texts(page, ".nav-item.active"), ["foo"]);
      assert.equal(await page.textContent(".app-panel.active .app-path"), "/pkgs/foo-1.0-1.el8.x86_64.rpm");
      assert.equal(await page.textContent(".app-panel.active .func-verdict"), "兼容");
      assert.equal((await rows(page, ".incompatible-row")).length, 0);
      assert.deepEqual((await rows(page, ".compatible-row")).map((r) => r[0]), ["crc32"]);
      await page.click(".nav-item:nth-child(3)");
      assert.deepEqual((await rows(page, ".compatible-row")).map((r) => r[0]), [HOSTILE]);
      assert.equal(await injected(page), 0);
    },
  },
  {
    name: "host facts and snapshot values show as text",
    page: "assessment.html",
    async run({ page, assert }) {
      assert.equal(await page.textContent(".summary .hostname"), MARKUP);
      assert.equal(await page.textContent(".summary .orig-version"), "orvane22.03");
      assert.equal(await page.textContent(".summary .ip-info"), "192.0.2.10 198.51.100.7");
      // Topics come in directory listing order.
      assert.deepEqual((await texts(page, ".topic-name")).sort(), ["card_info", "network_state"]);
      const cells = await page.$$eval('.topic[data-topic="network_state"] .entry-row', (trs) =>
        trs.map((tr) => Array.from(tr.querySelectorAll("td")).map((td) => td.textContent)));
      assert.deepEqual(cells, [["a", JSON.stringify({ y: 1, x: MARKUP })], ["b", "2"]]);
      const card = await texts(page, '.topic[data-topic="card_info"] .entry-row td:first-child');
      assert.deepEqual(card, ["manufacturer", "p", "q", "product_name"]);
      assert.equal(await injected(page), 0);
    },
  },
  {
    name: "a page without inputs says so",
    page: "empty.html",
    async run({ page, assert }) {
      assert.equal(await page.isVisible(".apps-empty"), true);
      assert.equal(await page.isVisible(".snapshot-empty"), true);
      assert.equal(await page.textContent(".summary .hostname"), "");
      assert.equal((await texts(page, ".nav-item")).length, 0);
    },
  },
  {
    name: "the twelve topics of a snapshot run",
    page: "snapshot.html",
    async run({ page, assert }) {
      assert.equal((await texts(page, ".topic-name")).length, 12);
      assert.ok((await page.$$eval(".entry-row", (trs) => trs.length)) > 12);
      assert.equal(await injected(page), 0);
    },
  },
  {
    name: "a failed check says so above all else, with its reason as text",
    page: "failed.html",
    async run({ page, assert }) {
      const banner = await page.$(".check-failed");
      assert.ok(banner && await banner.isVisible());
      const top = await page.$$eval(".main > .card", (cards) => cards[0].className);
      assert.equal(top, "card check-failed");
      assert.equal(await page.textContent(".check-failed h2"), "评估失败");
      assert.equal(await page.textContent(".failure-reason"), "无法识别或不支持的文件类型" + HOSTILE);
      assert.deepEqual(await texts(page, ".unchecked-app"), ["/tmp/tool-2.3.tar.gz", "/srv/later"]);
      assert.equal(await page.$eval(".check-failed h2", (h) => getComputedStyle(h).color), "rgb(207, 34, 46)");
      assert.equal(await injected(page), 0);
    },
  },
  {
    name: "a failed check shows no verdict for the applications it left unchecked",
    page: "failed.html",
    async run({ page, assert }) {
      assert.deepEqual(await texts(page, ".nav-list .nav-item"), ["app-one", "tool-2.3"]);
      assert.deepEqual(await page.$$eval(".nav-item", (lis) => lis.map((li) => li.classList.contains("unchecked"))),
                       [false, true]);
      // The application checked before the failure keeps its verdicts.
      assert.equal(await page.textContent(".app-panel.active .pkg-verdict"), "不满足");
      assert.equal(await page.textContent(".app-panel.active .func-verdict"), "不兼容");
      assert.equal((await rows(page, ".incompatible-row")).length, 1);
      await page.click(".nav-item:nth-child(2)");
      assert.equal(await page.textContent(".app-panel.active .app-path"), "/tmp/tool-2.3.tar.gz");
      for (const cell of [".pkg-verdict", ".func-verdict", ".interface-num"]) {
        assert.equal(await page.textContent(`.app-panel.active ${cell}`), "未评估", cell);
      }
      assert.equal(await page.$$eval(".app-panel.active .verdict-ok, .app-panel.active .verdict-bad", (e) => e.length), 0);
      assert.equal(await page.$$eval(".app-panel.active table", (t) => t.length), 1);
      assert.equal(await page.textContent(".app-panel.active .unchecked-note"),
                   "评估在此应用处出错中止，未得出结论：无法识别或不支持的文件类型" + HOSTILE);
      assert.equal(await injected(page), 0);
    },
  },
  {
    name: "a finished check's page has no failure parts",
    page: "assessment.html",
    async run({ page, assert }) {
      assert.equal(await page.$$eval(".check-failed, .unchecked, .verdict-none", (e) => e.length), 0);
      assert.equal(await page.evaluate(() => typeof checkRun), "undefined");
    },
  },
  {
    // The page is Chinese: without a font for it every label is a row of boxes.
    name: "every page draws its Chinese text in a font its style names",
    async run({ open, expectChineseFont }) {
      for (const file of PAGES) {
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
