// Logs in through the proxy in headless Chromium as a player does: opens the proxy's address,
// types the name and password into the game's login form and clicks, then loads a page and logs
// out. Prints what the browser showed on the way as one JSON object.
//
// Usage: node login.js CHROMIUM PROXY_URL NAME PASSWORD
const { chromium } = require("playwright-core");

async function main() {
  const [executablePath, proxyUrl, name, password] = process.argv.slice(2);
  const browser = await chromium.launch({ executablePath, args: ["--disable-gpu"] });
  try {
    const page = await browser.newPage();
    const seen = {};
    await page.goto(proxyUrl);
    seen.loginPage = await page.content();
    await page.fill("input[name=loginname]", name);
    await page.fill("input[name=password]", password);
    await Promise.all([page.waitForURL("**/game.php"), page.click("input[type=submit]")]);
    seen.gameUrl = page.url();
    seen.game = await page.content();
    await page.goto(proxyUrl + "main.php");
    seen.main = await page.content();
    await page.goto(proxyUrl + "logout.php");
    seen.logout = await page.content();
    process.stdout.write(JSON.stringify(seen));
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
