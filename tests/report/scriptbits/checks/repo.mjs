// Checks of the four-kind filters (file, Requires/Provides and kernel-configuration lists), the
// file expanders and the function filter of repo_js.

const classes = (page, selector) => page.evaluate((sel) =>
  Array.from(document.querySelectorAll(sel)).map((e) => e.getAttribute("class")), selector);

async function filter(page, block, values, confirm = ".confirm") {
  await page.click(`${block} .filter-pointer`);
  const boxes = page.locator(`${block} input[type=checkbox]`);
  for (let i = 0; i < await boxes.count(); i++) {
    const box = boxes.nth(i);
    if (values.includes(await box.getAttribute("value"))) await box.check();
    else await box.uncheck();
  }
  await page.click(`${block} ${confirm}`);
}

async function reset(page, block) {
  await page.click(`${block} .filter-pointer`);
  await page.click(`${block} .reset`);
}

const FILE_ALL = ["file-ul active", "file-ul active", "file-ul active", "file-ul active"];

export const repoChecks = [
  {
    name: "file lists: an empty selected list shows the placeholder; reset shows all four",
    page: "repo.html",
    async run({ page, assert }) {
      const lists = "#files-a .file-list > ul";
      await filter(page, "#files-a", ["del"]);
      assert.equal(await page.evaluate(() => document.querySelector("#files-a .file-select").classList.contains("active")), false);
      assert.deepEqual(await classes(page, lists),
        ["file-ul active", "file-ul", "file-ul", "file-ul", "none-data file-ul active"]);
      await filter(page, "#files-a", ["chg", "add"]);
      assert.deepEqual(await classes(page, lists),
        ["file-ul", "file-ul active", "file-ul active", "file-ul", "none-data file-ul"]);
      await reset(page, "#files-a");
      assert.deepEqual(await page.evaluate(() =>
        Array.from(document.querySelectorAll("#files-a input")).map((i) => i.checked)), [false, false, false, false]);
      assert.deepEqual(await classes(page, lists), [...FILE_ALL, "none-data file-ul"]);
      await filter(page, "#files-a", ["del", "chg", "add", "same"]);
      assert.deepEqual(await classes(page, lists), [...FILE_ALL, "none-data file-ul"]);
      // A block whose four lists are all empty shows only the placeholder after a reset.
      await reset(page, "#files-empty");
      assert.deepEqual(await classes(page, "#files-empty .file-list > ul"), [...FILE_ALL, "none-data file-ul active"]);
    },
  },
  {
    name: "Requires and Provides lists filter by kind with their own classes",
    page: "repo.html",
    async run({ page, assert }) {
      const lists = "#requires > ul";
      await filter(page, "#requires", ["same"]);
      assert.deepEqual(await classes(page, lists), ["rpm-ul", "rpm-ul", "rpm-ul", "rpm-ul active", "none-data active"]);
      await filter(page, "#requires", ["add", "same"]);
      assert.deepEqual(await classes(page, lists), ["rpm-ul", "rpm-ul", "rpm-ul active", "rpm-ul active", "none-data"]);
      await reset(page, "#requires");
      assert.deepEqual(await classes(page, lists),
        ["rpm-ul active", "rpm-ul active", "rpm-ul active", "rpm-ul active", "none-data"]);
    },
  },
  {
    name: "file expanders open and close their detail",
    page: "repo.html",
    async run({ page, assert }) {
      const item = "#files-a .file-ul[data-kind=chg] li:first-child";
      const look = () => page.evaluate((sel) => {
        const target = document.querySelector(`${sel} .file-detail`);
        return [document.querySelector(`${sel} .no i`).classList.contains("open"), target.style.height];
      }, item);
      await page.click(`${item} .no`);
      assert.deepEqual(await look(), [true, "40px"]);
      await page.click(`${item} .no`);
      assert.deepEqual(await look(), [false, "0px"]);
    },
  },
];

export const envChecks = [
  {
    name: "kernel-configuration lists filter again after the placeholder lost its list class",
    page: "env.html",
    async run({ page, assert }) {
      const lists = "#sysctl .lists > ul";
      await filter(page, "#sysctl", ["del"]);
      assert.deepEqual(await classes(page, lists), ["file-ul active", "file-ul", "file-ul", "file-ul", "none-data active"]);
      await reset(page, "#sysctl");
      assert.deepEqual(await classes(page, lists), [...FILE_ALL, "none-data"]);
      await filter(page, "#sysctl", ["del", "chg"]);
      assert.deepEqual(await classes(page, lists), ["file-ul active", "file-ul active", "file-ul", "file-ul", "none-data"]);
      await filter(page, "#sysctl", ["del"]);
      assert.deepEqual(await classes(page, lists), ["file-ul active", "file-ul", "file-ul", "file-ul", "none-data active"]);
    },
  },
  {
    name: "a kABI result jumps to its detail less 70 pixels",
    page: "env.html",
    async run({ page, assert }) {
      for (const index of [1, 0]) {
        await page.locator(".kabi-compatible-result .click-item").nth(index).click();
        const [top, offset] = await page.evaluate((i) =>
          [contentEl.scrollTop, document.getElementById(`kabi-${i}`).offsetTop], index);
        assert.equal(top, offset - 70, `item ${index}`);
      }
    },
  },
];

export const repoJsChecks = [
  {
    name: "repo_js filters a function list on its own",
    page: "repo_js.html",
    async run({ page, assert }) {
      await page.check("#funcs input[value=chg]");
      await page.click("#funcs .func-confirm");
      const look = () => page.evaluate(() => [
        Array.from(document.querySelectorAll("#funcs .func-entry")).map((e) => e.style.height),
        document.querySelector("#funcs .no-data").classList.contains("active"),
        document.querySelector("#funcs .func-select").classList.contains("active"),
      ]);
      assert.deepEqual(await look(), [["0px", "auto"], false, false]);
      await page.evaluate(() => document.querySelector("#funcs .func-select").classList.add("active"));
      await page.click("#funcs .func-reset");
      assert.deepEqual(await look(), [["auto", "auto"], false, false]);
    },
  },
];

export default [...repoChecks, ...envChecks, ...repoJsChecks];
