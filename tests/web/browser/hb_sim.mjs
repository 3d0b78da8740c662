// SPDX-License-Identifier: MIT
// hb_sim as the web tests run it: started with its arguments, its serving
// line read for the page's address, stopped as a user stops it. Every wait
// ends as soon as hb_sim has, saying how it ended.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

export const skipped = 77;

export function skip(why) {
  console.log(`skipped: ${why}`);
  process.exit(skipped);
}

// What the tests import from npm, installed by `npm ci` where .ci/run puts
// it (HB_NODE_MODULES); skipped, saying so, where it is not.
export async function imported(name) {
  const modules = process.env.HB_NODE_MODULES;
  if (!modules || !existsSync(`${modules}/${name}`))
    skip(`${name} is not installed: npm ci --prefix build-node, with tests/web/browser's package files, as .ci/run does`);
  const require = createRequire(`${modules}/`);
  return import(pathToFileURL(require.resolve(name)).href);
}

export class simulator {
  constructor(program, args) {
    this.args = args;
    this.output = "";
    this.errors = "";
    this.ending = null;
    this.child = spawn(program, args, { stdio: ["ignore", "pipe", "pipe"] });
    this.child.stdout.on("data", (d) => (this.output += d));
    this.child.stderr.on("data", (d) => (this.errors += d));
    this.ended = new Promise((resolve) =>
      this.child.on("exit", (code, signal) => {
        this.ending = signal ? `was killed by ${signal}` : `exited with status ${code}`;
        resolve(this.ending);
      }),
    );
  }

  // The page's address once hb_sim serves it.
  async served(limitMs = 15000) {
    const found = await until(() => this.output.match(/http:\/\/[^ ]+\//)?.[0], limitMs, this);
    if (!found) throw new Error(`hb_sim ${this.args.join(" ")} did not serve a page: ${this.describe()}`);
    return found;
  }

  describe() {
    return `${this.ending ?? "still runs"}; its output: ${JSON.stringify(this.output)}; its errors: ${JSON.stringify(this.errors)}`;
  }

  async stop() {
    if (this.ending) return this.ending;
    this.child.kill("SIGTERM");
    const how = await Promise.race([this.ended, delay(5000).then(() => null)]);
    if (!how) {
      this.child.kill("SIGKILL");
      throw new Error("hb_sim did not stop within 5 s of SIGTERM");
    }
    return how;
  }
}

export const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `check` until it gives something, the time is up, or the
// simulator, if given, has ended; gives what it last gave.
export async function until(check, limitMs, sim = null) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const got = await check();
    if (got || Date.now() >= deadline || (sim && sim.ending)) return got;
    await delay(20);
  }
}
