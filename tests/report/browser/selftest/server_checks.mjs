// A page of a server under test may reach that server, and nothing else.
export default [
  {
    name: "server page and its own requests",
    page: "app/index.html",
    async run({ page, assert }) {
      await page.waitForFunction(() => document.title === "api ok");
      assert.equal(await page.textContent("#out"), "{\"state\": \"success\"}");
    },
  },
];
