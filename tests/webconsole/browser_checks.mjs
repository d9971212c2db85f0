// The browser interface against the real webconsole run with "-sec" and the stand-in check child.
// The test passes the day's key in WEBCONSOLE_CHECK_KEY; every page opens as "/?key=…".
import fs from "node:fs";

const KEY = process.env.WEBCONSOLE_CHECK_KEY || "";
const HOME = "/?key=" + encodeURIComponent(KEY);
const MARKUP_URL = "http://koji.example/koji/taskinfo?taskID=7&n=<img src=x onerror=alert(1)><b>bold</b>";
const MARKUP_TAG = "<i>tag</i>&amp;";

// Every request the page makes carries the key it was opened with.
function watchKey(page, base, assert) {
  const seen = [];
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (url.origin === new URL(base).origin) seen.push(url);
  });
  return () => {
    assert.ok(seen.length > 0, "the page made no request");
    for (const url of seen) assert.equal(url.searchParams.get("key"), KEY, `request without the key: ${url.pathname}`);
  };
}

function row(page, id) {
  return page.locator(`#task-rows tr[data-id="${id}"]`);
}

// Fills the form, submits it and returns the new task's id (from the message line).
async function createTask(page, assert, fields) {
  await page.fill("#f-url", fields.url);
  if (fields.tag) await page.fill("#f-tag", fields.tag);
  if (fields.arch) await page.fill("#f-arch", fields.arch);
  await page.click("#f-submit");
  await page.waitForFunction(() => document.getElementById("message").textContent.startsWith("task created: "));
  const id = (await page.textContent("#message")).slice("task created: ".length);
  assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  assert.equal(await page.inputValue("#f-url"), "", "the form is cleared after a creation");
  return id;
}

async function cellTexts(locator) {
  return locator.locator("td").allTextContents();
}

// Deletes the `count` selected tasks with the two clicks the button asks for.
async function deleteSelected(page, assert, count) {
  await page.click("#delete");
  assert.equal(await page.textContent("#delete"), `Confirm delete (${count})`);
  await page.click("#delete");
  await page.waitForFunction((n) => document.getElementById("message").textContent === `deleted ${n} task(s)`,
    count);
}

export default [
  {
    name: "task lifecycle",
    page: HOME,
    async run({ page, url, assert }) {
      const keyChecked = watchKey(page, url("/"), assert);
      await page.waitForFunction(() => /\(0 tasks\)$/.test(document.getElementById("page-info").textContent));

      const id = await createTask(page, assert, { url: "http://koji.example/koji/taskinfo?taskID=123", tag: "dist-ov9" });
      await row(page, id).waitFor();
      // The stand-in child posts "running", "success" and a report row; auto refresh shows them.
      await page.waitForFunction((tid) => {
        const tr = document.querySelector(`#task-rows tr[data-id="${tid}"]`);
        return tr && tr.children[2].textContent === "success" && tr.children[5].textContent === "1";
      }, id, { timeout: 20000 });
      const cells = await cellTexts(row(page, id));
      assert.deepEqual(cells.slice(2), ["success", "http://koji.example/koji/taskinfo?taskID=123", "dist-ov9", "1", id]);
      assert.match(cells[1], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}$/);
      assert.equal(await page.getAttribute(`#task-rows tr[data-id="${id}"] td:nth-child(3)`, "class"), "state-success");

      // The details opened on creation show the task and its report row.
      await page.waitForFunction(() => document.querySelectorAll("#report-rows tr").length === 1);
      assert.equal(await page.isHidden("#detail"), false);
      assert.equal(await page.textContent("#detail-id"), id);
      const fields = Object.fromEntries(await page.$$eval("#detail-rows tr",
        (trs) => trs.map((tr) => [tr.children[0].textContent, tr.children[1].textContent])));
      assert.equal(fields.state, "success");
      assert.equal(fields.koji_task_url, "http://koji.example/koji/taskinfo?taskID=123");
      assert.equal(fields.tag, "dist-ov9");
      assert.equal(fields.name, "门禁任务");
      const report = await cellTexts(page.locator("#report-rows tr"));
      assert.deepEqual(report.slice(1, 5), ["x86_64", "0", "兼容", "dist-ov9"]);
      assert.deepEqual(report.slice(6), [`${id}-x86_64.json`, `${id}-x86_64.html`]);

      // The HTML report downloads under its own name with the child's content.
      const link = page.locator("#report-rows tr td:nth-child(8) a");
      const [download] = await Promise.all([page.waitForEvent("download"), link.click()]);
      assert.equal(download.suggestedFilename(), `${id}-x86_64.html`);
      assert.equal(new URL(download.url()).searchParams.get("key"), KEY);
      assert.equal(await download.failure(), null);
      assert.equal(fs.readFileSync(await download.path(), "utf8"), `<html><body>report ${id}</body></html>`);

      await row(page, id).locator("input[type=checkbox]").check();
      await deleteSelected(page, assert, 1);
      await page.waitForFunction(() => /\(0 tasks\)$/.test(document.getElementById("page-info").textContent));
      assert.equal(await row(page, id).count(), 0);
      assert.equal(await page.isHidden("#detail"), true, "the details of a deleted task close");
      assert.equal(await page.isDisabled("#delete"), true);
      // An auto refresh later, the task stays gone and nothing complains.
      await page.waitForTimeout(3500);
      assert.equal(await page.locator("#task-rows tr").count(), 0);
      assert.equal(await page.textContent("#message"), "deleted 1 task(s)");
      keyChecked();
    },
  },
  {
    name: "markup shows as text",
    page: HOME,
    async run({ page, url, assert }) {
      const keyChecked = watchKey(page, url("/"), assert);
      const id = await createTask(page, assert, { url: MARKUP_URL, tag: MARKUP_TAG, arch: "<s>x86_64</s>" });
      await page.waitForFunction((tid) => {
        const tr = document.querySelector(`#task-rows tr[data-id="${tid}"]`);
        return tr && tr.children[2].textContent === "success";
      }, id, { timeout: 20000 });
      const cells = await cellTexts(row(page, id));
      assert.equal(cells[3], MARKUP_URL);
      assert.equal(cells[4], MARKUP_TAG);
      await page.waitForFunction(() => document.querySelectorAll("#report-rows tr").length === 1);
      const fields = Object.fromEntries(await page.$$eval("#detail-rows tr",
        (trs) => trs.map((tr) => [tr.children[0].textContent, tr.children[1].textContent])));
      assert.equal(fields.koji_task_url, MARKUP_URL);
      assert.equal(fields.tag, MARKUP_TAG);
      assert.equal(fields.arch, "<s>x86_64</s>");
      assert.equal((await cellTexts(page.locator("#report-rows tr")))[4], MARKUP_TAG);
      // No element came out of a value: the tables hold only their own cells, links and boxes.
      const made = await page.$$eval("#task-rows *, #detail-rows *, #report-rows *",
        (nodes) => [...new Set(nodes.map((n) => n.tagName.toLowerCase()))].sort());
      assert.deepEqual(made.filter((t) => !["a", "input", "span", "td", "th", "tr"].includes(t)), []);
      keyChecked();
    },
  },
  {
    // The test seeds 23 tasks "t00"…"t22", created a minute apart, "t22" the newest; t05 failed.
    name: "paging",
    page: HOME,
    async run({ page, url, assert }) {
      const keyChecked = watchKey(page, url("/"), assert);
      const names = () => page.$$eval("#task-rows tr", (trs) => trs.map((tr) => tr.children[6].textContent));
      const info = () => page.textContent("#page-info");
      const waitInfo = (text) => page.waitForFunction((t) => document.getElementById("page-info").textContent === t, text);
      const range = (from, to) => Array.from({ length: from - to + 1 }, (_, i) => "t" + String(from - i).padStart(2, "0"));

      await waitInfo("page 1 of 3 (23 tasks)");
      assert.deepEqual(await names(), range(22, 13));
      assert.equal(await page.isDisabled("#prev"), true);

      // An answer for an earlier page that arrives late (a refresh still in flight when the page
      // changed) leaves the newer page as it is.
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await page.route((u) => u.pathname === "/api/v1/local/task/search" && u.searchParams.get("page") === "1",
        async (route) => { await held; await route.continue(); }, { times: 1 });
      await page.click("#next");
      await page.click("#next");
      await waitInfo("page 3 of 3 (23 tasks)");
      const late = page.waitForResponse((r) => new URL(r.url()).searchParams.get("page") === "1");
      release();
      await late;
      await page.waitForTimeout(300);
      assert.equal(await info(), "page 3 of 3 (23 tasks)");
      assert.deepEqual(await names(), range(2, 0));
      await page.click("#prev");
      await waitInfo("page 2 of 3 (23 tasks)");
      await page.click("#prev");
      await waitInfo("page 1 of 3 (23 tasks)");
      await page.click("#next");
      await waitInfo("page 2 of 3 (23 tasks)");
      assert.deepEqual(await names(), range(12, 3));
      await page.click("#next");
      await waitInfo("page 3 of 3 (23 tasks)");
      assert.deepEqual(await names(), range(2, 0));
      assert.equal(await page.isDisabled("#next"), true);
      await page.click("#prev");
      await waitInfo("page 2 of 3 (23 tasks)");
      assert.deepEqual(await names(), range(12, 3));

      // A larger page size and a state filter start again at the first page.
      await page.selectOption("#q-size", "20");
      await page.click("#q-apply");
      await waitInfo("page 1 of 2 (23 tasks)");
      assert.deepEqual(await names(), range(22, 3));
      await page.selectOption("#q-state", "fail");
      await page.click("#q-apply");
      await waitInfo("page 1 of 1 (1 tasks)");
      assert.deepEqual(await names(), ["t05"]);
      await page.selectOption("#q-state", "");
      await page.fill("#q-name", "seed-1%");
      await page.click("#q-apply");
      await waitInfo("page 1 of 1 (10 tasks)");
      assert.deepEqual(await names(), range(19, 10));

      // Emptying the last page moves back to the page before it.
      await page.fill("#q-name", "");
      await page.selectOption("#q-size", "10");
      await page.click("#q-apply");
      await waitInfo("page 1 of 3 (23 tasks)");
      await page.click("#next");
      await waitInfo("page 2 of 3 (23 tasks)");
      await page.click("#next");
      await waitInfo("page 3 of 3 (23 tasks)");
      await page.check("#select-all");
      await deleteSelected(page, assert, 3);
      await waitInfo("page 2 of 2 (20 tasks)");
      assert.deepEqual(await names(), range(12, 3));
      assert.equal(await page.isChecked("#select-all"), false, "select all is cleared with the rows it selected");
      assert.equal(await page.isDisabled("#delete"), true);
      keyChecked();
    },
  },
];
