// SPDX-License-Identifier: MIT
// hb_sim's stream of beats read by npm's eventsource, a parser of the
// EventSource standard that is not ours: each line written to a followed
// FIFO is one beat event, in order, with the rate 60000/RR; the history
// opens the stream; the states follow the beats.
//
// stream.test.mjs HB_SIM: run in a private /tmp and a network of its own.
import { execFileSync } from "node:child_process";
import { openSync, writeSync, closeSync } from "node:fs";
import { imported, simulator, until } from "./hb_sim.mjs";

const { EventSource } = await imported("eventsource");
const program = process.argv[2];
execFileSync("mkfifo", ["/tmp/beats"]);
const sim = new simulator(program, ["--follow", "/tmp/beats", "--http", "0"]);
const failures = [];
const fail = (what) => failures.push(what);
try {
  const url = await sim.served();
  const events = [];
  const stream = new EventSource(`${url}events`);
  for (const name of ["history", "beat", "state", "battery"])
    stream.addEventListener(name, (e) => events.push({ name, data: JSON.parse(e.data) }));
  if (!(await until(() => events.length >= 1, 15000, sim)))
    throw new Error(`no history came: hb_sim ${sim.describe()}`);
  const history = events[0];
  if (history.name !== "history" || history.data.state !== "waiting" || history.data.beats.length !== 0)
    fail(`the stream opened with ${JSON.stringify(history)}`);

  const intervals = [];
  for (let i = 0; i < 200; i++) intervals.push(400 + ((i * 37) % 1200));
  const fifo = openSync("/tmp/beats", "w");
  // In writes of a line and of many lines, as writers do.
  writeSync(fifo, `${intervals[0]}\n`);
  writeSync(fifo, intervals.slice(1).map((rr) => `${rr}\n`).join(""));
  const beats = () => events.filter((e) => e.name === "beat");
  if (!(await until(() => beats().length >= intervals.length, 15000, sim)))
    fail(`${beats().length} of ${intervals.length} beats came; hb_sim ${sim.describe()}`);
  beats().forEach((b, i) => {
    if (b.data.rr !== intervals[i] || Math.abs(b.data.bpm - 60000 / intervals[i]) > 0.05)
      fail(`beat ${i} is ${JSON.stringify(b.data)}, not the interval of ${intervals[i]} ms`);
    if (i && b.data.t < beats()[i - 1].data.t) fail(`beat ${i} is earlier than the one before`);
  });
  if (beats().some((b) => Math.abs(b.data.t - Date.now()) > 10000)) fail("a beat's time is not the clock's");
  const rmssd = beats().at(-1)?.data.rmssd;
  if (!(rmssd > 0)) fail(`the last beat has no variability: ${JSON.stringify(beats().at(-1))}`);
  const states = () => events.filter((e) => e.name === "state").map((e) => e.data.state);
  if (!(await until(() => states().length >= 2, 10000, sim)))
    fail(`the states told were ${JSON.stringify(states())}; hb_sim ${sim.describe()}`);
  else if (states().join() !== "measuring,silent")
    fail(`the states told were ${JSON.stringify(states())}, not measuring then silent`);
  if (events.findIndex((e) => e.name === "state") > events.findIndex((e) => e.name === "beat"))
    fail("the first beat came before the state that says the heart is measured");
  stream.close();
  closeSync(fifo);
} catch (error) {
  fail(error.message);
} finally {
  const how = await sim.stop();
  if (how !== "exited with status 0") fail(`hb_sim ${how} when stopped; ${sim.describe()}`);
}
for (const failure of failures) console.log(`FAILED: ${failure}`);
process.exit(failures.length ? 1 : 0);
