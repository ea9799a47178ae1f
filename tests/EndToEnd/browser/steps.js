// Headless Chromium driven one step at a time, so that a test can look at what the proxy wrote
// between the steps of a player. Reads one JSON step per line on standard input and does it in
// the same page: {"goto": URL}, or {"fill": {SELECTOR: VALUE, ...}, "click": SELECTOR} (the
// fields filled, then the click that loads the next page). Answers each with one JSON line on
// standard output: {"url", "html", "text"} of the page it then shows, or {"error"} when the step
// failed. Closes the browser at the end of its input.
//
// Usage: node steps.js CHROMIUM
const readline = require("readline");
const { chromium } = require("playwright-core");

async function run(page, step) {
  if (step.goto) {
    await page.goto(step.goto);
  } else {
    for (const [selector, value] of Object.entries(step.fill || {})) await page.fill(selector, value);
    await Promise.all([page.waitForNavigation(), page.click(step.click)]);
  }
  return { url: page.url(), html: await page.content(), text: await page.innerText("body") };
}

async function main() {
  const browser = await chromium.launch({ executablePath: process.argv[2], args: ["--disable-gpu"] });
  try {
    const page = await browser.newPage();
    for await (const line of readline.createInterface({ input: process.stdin })) {
      let shown;
      try {
        shown = await run(page, JSON.parse(line));
      } catch (error) {
        shown = { error: String(error) };
      }
      process.stdout.write(JSON.stringify(shown) + "\n");
    }
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
