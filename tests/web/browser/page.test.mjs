// SPDX-License-Identifier: MIT
// hb_sim's web page in a real browser (Chromium, driven by playwright-core)
// against hb_sim --follow on a FIFO: a beat shows its rate within a second,
// silence shows the state and no number, the chart holds the beats written,
// the page says that it waits while hb_sim is stopped and comes back alone
// once it serves again, and an overlay's settings take.
//
// page.test.mjs HB_SIM SCREENSHOT_DIR: run in a private /tmp and a network
// of its own; skipped, saying why, where no browser can be had.
import { execFileSync } from "node:child_process";
import { existsSync, openSync, writeSync, closeSync } from "node:fs";
import { delimiter, join } from "node:path";
import { imported, simulator, skip, until } from "./hb_sim.mjs";

const [program, screenshots] = process.argv.slice(2);
const browserPath =
  process.env.HB_CHROMIUM ??
  (process.env.PATH ?? "").split(delimiter).map((dir) => join(dir, "chromium")).find(existsSync);
if (!browserPath) skip("no chromium on the PATH (Debian's chromium), nor HB_CHROMIUM");
const playwright = await imported("playwright-core");
const { chromium } = playwright.default ?? playwright;

execFileSync("mkfifo", ["/tmp/beats"]);
const args = ["--follow", "/tmp/beats", "--http", "8080"];
let sim = new simulator(program, args);
const failures = [];
const fail = (what) => failures.push(what);
let browser = null;
try {
  const url = await sim.served();
  try {
    browser = await chromium.launch({
      executablePath: browserPath,
      args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync"],
    });
  } catch (error) {
    skip(`chromium cannot start here: ${error.message.split("\n")[0]}`);
  }
  const page = await browser.newPage({ viewport: { width: 800, height: 480 } });
  const fetched = [];
  page.on("request", (request) => fetched.push(request.url()));
  await page.goto(url);
  const text = (selector) => page.locator(selector).textContent();
  const shows = async (selector, wanted, limitMs) =>
    (await until(async () => (await text(selector)) === wanted, limitMs, sim)) ||
    fail(`${selector} shows ${JSON.stringify(await text(selector))}, not ${JSON.stringify(wanted)}, after ${limitMs} ms; hb_sim ${sim.describe()}`);

  await shows("#state", "waiting", 5000);
  const fifo = openSync("/tmp/beats", "w");
  writeSync(fifo, "600\n");
  await shows("#rate", "100", 1000);
  if (!(await page.locator("#rate").isVisible())) fail("the rate is not shown");
  if (await page.locator("#state").isVisible()) fail("the state is shown beside a rate");
  if ((await page.getByRole("status", { includeHidden: true }).count()) !== 1)
    fail("the state is not a status for a screen reader");
  const beats = [750, 800, 850, 900, 950, 1000, 857, 700, 650, 600];
  for (const rr of beats) writeSync(fifo, `${rr}\n`);
  await shows("#rate", "100", 1000);
  const points = await until(async () => (await page.locator("#chart").getAttribute("data-points")) === "11", 2000);
  if (!points) fail(`the chart holds ${await page.locator("#chart").getAttribute("data-points")} beats, not 11`);
  await page.screenshot({ path: join(screenshots, "web-page-measuring.png") });

  // Five seconds without a beat: the state, never the old number.
  await shows("#state", "silent", 7000);
  if ((await text("#rate")) !== "") fail(`a silent heart still shows ${await text("#rate")}`);
  if (await page.locator("#rate").isVisible()) fail("a silent heart still shows a rate");
  await page.screenshot({ path: join(screenshots, "web-page-silent.png") });

  // hb_sim stopped: the page says that it waits, and comes back alone.
  const stopped = await sim.stop();
  if (stopped !== "exited with status 0") fail(`hb_sim ${stopped} when stopped`);
  await shows("#connection", "waiting for hb_sim to come back", 5000);
  await shows("#state", "connecting", 1000);
  sim = new simulator(program, args);
  await sim.served();
  await shows("#connection", "", 10000);
  await shows("#state", "waiting", 1000);
  writeSync(fifo, "750\n");
  await shows("#rate", "80", 1000);
  closeSync(fifo);

  // An overlay: transparent, no chart, its own size and colour.
  const overlay = await browser.newPage();
  await overlay.goto(`${url}?transparent=1&chart=0&size=40&color=%2300ff00`);
  const look = await overlay.evaluate(() => ({
    background: getComputedStyle(document.body).backgroundColor,
    chart: getComputedStyle(document.getElementById("chart")).display,
    size: getComputedStyle(document.getElementById("rate")).fontSize,
    colour: getComputedStyle(document.body).color,
  }));
  if (look.background !== "rgba(0, 0, 0, 0)" || look.chart !== "none" || look.size !== "40px" || look.colour !== "rgb(0, 255, 0)")
    fail(`the overlay's settings did not take: ${JSON.stringify(look)}`);
  const elsewhere = fetched.filter((address) => !address.startsWith(url));
  if (elsewhere.length) fail(`the page fetched from elsewhere: ${elsewhere.join(", ")}`);
} catch (error) {
  fail(error.message);
} finally {
  if (browser) await browser.close();
  const how = await sim.stop();
  if (how !== "exited with status 0") fail(`hb_sim ${how} when stopped; ${sim.describe()}`);
}
for (const failure of failures) console.log(`FAILED: ${failure}`);
process.exit(failures.length ? 1 : 0);
